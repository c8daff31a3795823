// Keeps WebKitGTK's software backing store exact in a see-through view.
//
// Without hardware acceleration, the UI process keeps the page's last frame in a backing store
// and pastes every update from the web process into it. WebKitGTK 2.50 (Skia build) pastes the
// update with source-over blending although it asks for a copy, so a half-transparent pixel is
// blended over its own previous value on every repaint and darkens step by step (alpha 50 %,
// 75 %, 87.5 %, ...) until the backing store is recreated by a resize.
//
// The repair sits on the backing store's own calls into cairo: when WebKit wraps the store's
// pixels to paste an update, it is handed a zeroed scratch buffer of the same layout instead, so
// the blend runs over transparent pixels and yields the update exactly; each rectangle WebKit
// then marks dirty is copied from the scratch buffer into the store (a true copy) and zeroed
// again. Pixels outside the updated rectangles are never touched.
#pragma once

namespace talvora::shell::gtk {

// Turns the repair on or off for this process (off by default). The shell turns it on for a
// transparent window, where the blending shows.
void enable_backing_store_repair(bool on);

}  // namespace talvora::shell::gtk
