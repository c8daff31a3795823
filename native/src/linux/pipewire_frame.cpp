// Runs on the calling thread: a loop of its own (no PipeWire thread), iterated until the frame
// is in or the deadline passes. Callbacks only set fields of the Capture below and catch
// everything, since they are entered from C.
#include "linux/pipewire_frame.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace talvora::capture {

namespace {

// State shared by the C callbacks and the loop in take_pipewire_frame: done ends the loop, error
// holds the first failure message, and image is the caller's target for the copied frame.
struct Capture {
  pw_stream* stream = nullptr;
  spa_video_info_raw format{};
  bool have_format = false;
  bool done = false;
  std::string error;  // set once: the first failure wins
  DecodedImage* image = nullptr;

  // Sets done even when a message is already kept, so the loop stops at its next check.
  void fail(std::string line) {
    if (error.empty()) error = std::move(line);
    done = true;
  }
};

// Maps the four formats offered in EnumFormat to a byte order; the A byte is handled like the
// unused x byte.
std::optional<PixelLayout> layout_of(spa_video_format format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      return PixelLayout::bgrx;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      return PixelLayout::rgbx;
    default:
      return std::nullopt;
  }
}

// A disconnect counts as a failure only before a frame is in; without the done check it would turn
// a finished capture into an error.
void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* message) {
  auto* capture = static_cast<Capture*>(data);
  try {
    if (state == PW_STREAM_STATE_ERROR) {
      capture->fail(std::string("Error: the screen's PipeWire stream failed: ") +
                    (message != nullptr ? message : "?"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && !capture->done) {
      capture->fail("Error: the screen's PipeWire stream was disconnected");
    }
  } catch (...) {
    capture->done = true;
  }
}

// Checks the negotiated format (parsable, one of the four layouts, both sides from 1 to
// kMaxDecodedSide), keeps it for on_process, then answers with the buffer parameters.
void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* capture = static_cast<Capture*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  try {
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0 || !layout_of(info.format) ||
        info.size.width == 0 || info.size.height == 0 ||
        info.size.width > std::uint32_t(kMaxDecodedSide) ||
        info.size.height > std::uint32_t(kMaxDecodedSide)) {
      capture->fail("Error: the screen's PipeWire stream offers no usable video format");
      return;
    }
    capture->format = info;
    capture->have_format = true;
    // Buffers in memory we can map (no DMA-BUF), and the crop region when the producer has one.
    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[3];
    // MemPtr and MemFd as a flag choice: both kinds can be mapped, since the stream connects with
    // PW_STREAM_FLAG_MAP_BUFFERS.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // The crop region lets copy_video_frame cut the frame to the part the producer marks as valid.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size,
        SPA_POD_Int(sizeof(struct spa_meta_region))));
    // The header carries the corrupted flag that copy_video_frame rejects.
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(sizeof(struct spa_meta_header))));
    pw_stream_update_params(capture->stream, params, 3);
  } catch (...) {
    capture->fail("Error: the screen's PipeWire format could not be taken");
  }
}

// Keeps only the last dequeued buffer and requeues each older one at once, so the producer gets
// them back for reuse.
void on_process(void* data) {
  auto* capture = static_cast<Capture*>(data);
  pw_buffer* buffer = nullptr;
  // Only the newest queued frame matters.
  while (pw_buffer* next = pw_stream_dequeue_buffer(capture->stream)) {
    if (buffer != nullptr) pw_stream_queue_buffer(capture->stream, buffer);
    buffer = next;
  }
  if (buffer == nullptr) return;
  try {
    // Buffers before the format is known or after done are requeued unused; a frame that
    // copy_video_frame rejects leaves done false, so the next one is tried.
    if (!capture->done && capture->have_format &&
        copy_video_frame(buffer->buffer, capture->format, *capture->image)) {
      capture->done = true;
    }
  } catch (...) {
    capture->fail("Error: no memory for the screen's PipeWire frame");
  }
  pw_stream_queue_buffer(capture->stream, buffer);
}

// Only errors on the core object itself or a broken connection (EPIPE) end the capture; errors on
// other ids are ignored.
void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* capture = static_cast<Capture*>(data);
  try {
    if (id == PW_ID_CORE || res == -EPIPE) {
      capture->fail(std::string("Error: the screen's PipeWire connection failed: ") +
                    (message != nullptr ? message : spa_strerror(res)));
    }
  } catch (...) {
    capture->done = true;
  }
}

// Every object built here, released in reverse order on every path.
class Objects {
 public:
  Objects() = default;
  ~Objects() {
    if (stream_ != nullptr) {
      spa_hook_remove(&stream_listener_);
      pw_stream_destroy(stream_);
    }
    if (core_ != nullptr) {
      spa_hook_remove(&core_listener_);
      pw_core_disconnect(core_);
    }
    if (context_ != nullptr) pw_context_destroy(context_);
    if (loop_ != nullptr) pw_loop_destroy(loop_);
  }
  Objects(const Objects&) = delete;
  Objects& operator=(const Objects&) = delete;

  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook stream_listener_{};
};

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.param_changed = on_param_changed;
  events.process = on_process;
  return events;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = on_core_error;
  return events;
}();

}  // namespace

// Reads the first data plane, narrows it to the crop region when that fits, checks every row lies
// inside the mapped chunk, and copies the rows tightly packed into image.
bool copy_video_frame(const spa_buffer* buffer, const spa_video_info_raw& format,
                      DecodedImage& image) {
  const auto layout = layout_of(format.format);
  if (!layout || format.size.width == 0 || format.size.height == 0 || buffer->n_datas < 1) {
    return false;
  }
  const spa_data& data = buffer->datas[0];
  if (data.data == nullptr || data.chunk == nullptr) return false;
  // Both the chunk flag and the header meta flag mark frames the producer says are damaged.
  if ((data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return false;
  const auto* header = static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(
      const_cast<spa_buffer*>(buffer), SPA_META_Header, sizeof(spa_meta_header)));
  if (header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) return false;

  std::int64_t x = 0, y = 0;
  std::int64_t width = format.size.width, height = format.size.height;
  const auto* crop = static_cast<const spa_meta_region*>(spa_buffer_find_meta_data(
      const_cast<spa_buffer*>(buffer), SPA_META_VideoCrop, sizeof(spa_meta_region)));
  // A crop is used only when it is valid and lies wholly inside the frame; the sums are 64-bit so
  // a large position cannot overflow.
  if (crop != nullptr && spa_meta_region_is_valid(crop) && crop->region.position.x >= 0 &&
      crop->region.position.y >= 0 &&
      crop->region.position.x + std::int64_t(crop->region.size.width) <= width &&
      crop->region.position.y + std::int64_t(crop->region.size.height) <= height) {
    x = crop->region.position.x;
    y = crop->region.position.y;
    width = crop->region.size.width;
    height = crop->region.size.height;
  }
  const std::int64_t full_row = std::int64_t(format.size.width) * 4;
  // A stride of 0 means rows are packed at width * 4 bytes.
  const std::int64_t stride = data.chunk->stride != 0 ? data.chunk->stride : full_row;
  // The modulo keeps the offset below maxsize (at least 1, so never a division by zero): offset
  // 5000 with maxsize 4096 gives 904.
  const std::int64_t offset = data.chunk->offset % std::max<std::uint32_t>(data.maxsize, 1);
  // The rows we read must lie inside the chunk and the chunk inside the mapped memory.
  const std::int64_t size = std::min<std::int64_t>(data.chunk->size, data.maxsize - offset);
  // The last byte read ends at (y + height - 1) * stride + (x + width) * 4: a 10x10 crop at (2, 3)
  // with stride 4096 needs 12 * 4096 + 48 = 49200 bytes. A stride below a full row would make rows
  // overlap.
  if (stride < full_row || (y + height - 1) * stride + (x + width) * 4 > size) return false;

  image.size = {int(width), int(height)};
  // The copy is tightly packed whatever the source stride.
  image.stride = int(width) * 4;
  image.layout = *layout;
  image.pixels.resize(std::size_t(image.stride) * std::size_t(height));
  const auto* first = static_cast<const std::uint8_t*>(data.data) + offset + y * stride + x * 4;
  for (std::int64_t row = 0; row < height; ++row) {
    std::memcpy(image.pixels.data() + row * image.stride, first + row * stride,
                std::size_t(image.stride));
  }
  return true;
}

// Takes ownership of fd on every path, builds loop, context, core and stream, connects to node and
// iterates until a frame is copied, a failure is recorded or the deadline passes; only a true
// result leaves image filled.
bool take_pipewire_frame(int fd, std::uint32_t node, std::chrono::steady_clock::time_point deadline,
                         DecodedImage& image, std::string& error) {
  static std::once_flag initialised;
  // pw_init runs once per process, also when several threads call at once.
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

  Capture capture;
  capture.image = &image;
  // Declared after capture, so objects is destroyed first and the listeners are removed before the
  // Capture they point to goes away.
  Objects objects;
  objects.loop_ = pw_loop_new(nullptr);
  if (objects.loop_ != nullptr) objects.context_ = pw_context_new(objects.loop_, nullptr, 0);
  // Nothing has taken fd yet, so it is closed here.
  if (objects.context_ == nullptr) {
    ::close(fd);
    error = "Error: cannot set up PipeWire for the screen";
    return false;
  }
  // Takes the descriptor, also when it fails.
  objects.core_ = pw_context_connect_fd(objects.context_, fd, nullptr, 0);
  if (objects.core_ == nullptr) {
    error = std::string("Error: cannot connect to the screen's PipeWire remote: ") +
            std::strerror(errno);
    return false;
  }
  pw_core_add_listener(objects.core_, &objects.core_listener_, &kCoreEvents, &capture);

  objects.stream_ =
      pw_stream_new(objects.core_, "talvora-screenshot",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                      PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (objects.stream_ == nullptr) {
    error = "Error: cannot make a PipeWire stream for the screen";
    return false;
  }
  capture.stream = objects.stream_;
  pw_stream_add_listener(objects.stream_, &objects.stream_listener_, &kStreamEvents, &capture);

  std::uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  // Wide size and rate ranges so that any producer's screen size and rate up to kMaxDecodedSide
  // can be accepted.
  const spa_rectangle min_size{1, 1}, default_size{1920, 1080},
      max_size{std::uint32_t(kMaxDecodedSide), std::uint32_t(kMaxDecodedSide)};
  const spa_fraction min_rate{0, 1}, default_rate{30, 1}, max_rate{1000, 1};
  const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
      SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&default_rate, &min_rate, &max_rate)));
  if (pw_stream_connect(
          objects.stream_, PW_DIRECTION_INPUT, node,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
          &format, 1) < 0) {
    error = "Error: cannot connect a PipeWire stream to the screen's node " + std::to_string(node);
    return false;
  }

  // Enter and leave bracket the iteration on this thread, since the loop has no thread of its own.
  pw_loop_enter(objects.loop_);
  while (!capture.done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Waits at most 200 ms per round, so the deadline is checked often: with 450 ms left the waits
    // are 200, 200 and 50.
    const int result =
        pw_loop_iterate(objects.loop_, int(std::min<std::int64_t>(left.count(), 200)));
    // An interrupted wait is simply retried.
    if (result < 0 && result != -EINTR) {
      capture.fail(std::string("Error: the screen's PipeWire loop failed: ") +
                   spa_strerror(result));
    }
  }
  pw_loop_leave(objects.loop_);
  // A recorded error wins even though fail also set done.
  if (!capture.error.empty()) {
    error = capture.error;
    return false;
  }
  // The deadline passed with no frame and no error.
  if (!capture.done) {
    error = "Error: the screen's PipeWire node " + std::to_string(node) + " sent no frame in time";
    return false;
  }
  return true;
}

}  // namespace talvora::capture
