// See backing_store_repair.hpp. The executable defines the three cairo entry points that
// WebKit's backing store uses around an update (the link exports them, so the dynamic linker binds
// libwebkit2gtk's calls here first) and forwards every call to cairo itself. Only calls made from
// libwebkit2gtk's own code, on surfaces WebKit has marked dirty before, are ever redirected.
#include "shell/gtk/backing_store_repair.hpp"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <cairo.h>

namespace talvora::shell::gtk {

namespace {

std::atomic<bool> g_enabled{false};

struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// The executable segments of libwebkit2gtk in this process.
class WebKitCode {
 public:
  static const WebKitCode& get() {
    static const WebKitCode code;
    return code;
  }
  bool contains(const void* address) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    return std::any_of(ranges_.begin(), ranges_.begin() + count_,
                       [a](const CodeRange& r) { return a >= r.begin && a < r.end; });
  }

 private:
  WebKitCode() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          auto* self = static_cast<WebKitCode*>(data);
          if (info->dlpi_name == nullptr ||
              std::strstr(info->dlpi_name, "libwebkit2gtk-") == nullptr)
            return 0;
          for (int i = 0; i < info->dlpi_phnum && self->count_ < self->ranges_.size(); ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
            const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
            self->ranges_[self->count_++] = {begin, begin + ph.p_memsz};
          }
          return 1;
        },
        this);
  }
  std::array<CodeRange, 4> ranges_{};
  std::size_t count_ = 0;
};

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using FlushFn = void (*)(cairo_surface_t*);
using DataFn = unsigned char* (*)(cairo_surface_t*);
using DirtyFn = void (*)(cairo_surface_t*, int, int, int, int);

FlushFn real_flush() {
  static const auto fn = real<FlushFn>("cairo_surface_flush");
  return fn;
}
DataFn real_data() {
  static const auto fn = real<DataFn>("cairo_image_surface_get_data");
  return fn;
}
DirtyFn real_dirty() {
  static const auto fn = real<DirtyFn>("cairo_surface_mark_dirty_rectangle");
  return fn;
}

// A zeroed buffer with the layout of one backing store surface.
struct Scratch {
  std::vector<unsigned char> pixels;
  int stride = 0;
  int width = 0;
  int height = 0;
  bool pasting = false;  // WebKit is pasting an update into `pixels`
};

const cairo_user_data_key_t kScratchKey{};

Scratch* scratch_of(cairo_surface_t* surface) {
  return static_cast<Scratch*>(cairo_surface_get_user_data(surface, &kScratchKey));
}

bool is_argb_image(cairo_surface_t* surface) {
  return cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE &&
         cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32;
}

// Marks a surface as a backing store: from its next update on, updates are pasted into scratch.
void adopt(cairo_surface_t* surface) {
  if (!is_argb_image(surface)) return;
  auto scratch = std::make_unique<Scratch>();
  scratch->stride = cairo_image_surface_get_stride(surface);
  scratch->width = cairo_image_surface_get_width(surface);
  scratch->height = cairo_image_surface_get_height(surface);
  scratch->pixels.assign(static_cast<std::size_t>(scratch->stride) * scratch->height, 0);
  if (cairo_surface_set_user_data(surface, &kScratchKey, scratch.get(), [](void* p) {
        std::unique_ptr<Scratch>(static_cast<Scratch*>(p));
      }) == CAIRO_STATUS_SUCCESS) {
    (void)scratch.release();
  }
}

// Copies the rectangle from scratch into the store and zeroes it in scratch again.
void paste(cairo_surface_t* surface, Scratch& scratch, int x, int y, int w, int h) {
  unsigned char* store = real_data()(surface);
  if (store == nullptr) return;
  const int x0 = std::clamp(x, 0, scratch.width), x1 = std::clamp(x + w, 0, scratch.width);
  const int y0 = std::clamp(y, 0, scratch.height), y1 = std::clamp(y + h, 0, scratch.height);
  if (x0 >= x1 || y0 >= y1) return;
  const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * 4;
  for (int row = y0; row < y1; ++row) {
    const std::size_t offset = static_cast<std::size_t>(row) * scratch.stride + x0 * 4;
    std::memcpy(store + offset, scratch.pixels.data() + offset, bytes);
    std::memset(scratch.pixels.data() + offset, 0, bytes);
  }
}

// The surface WebKit flushed last on this thread (the first step of pasting an update).
thread_local cairo_surface_t* t_flushed = nullptr;

bool from_webkit(const void* caller) {
  return g_enabled.load(std::memory_order_relaxed) && WebKitCode::get().contains(caller);
}

}  // namespace

void enable_backing_store_repair(bool on) {
  if (on) (void)WebKitCode::get();
  g_enabled.store(on, std::memory_order_relaxed);
}

}  // namespace talvora::shell::gtk

using namespace talvora::shell::gtk;

extern "C" {

void cairo_surface_flush(cairo_surface_t* surface) {
  real_flush()(surface);
  try {
    if (!from_webkit(__builtin_return_address(0))) return;
    t_flushed = surface;
    if (Scratch* s = scratch_of(surface)) s->pasting = false;
  } catch (...) {
  }
}

unsigned char* cairo_image_surface_get_data(cairo_surface_t* surface) {
  unsigned char* data = real_data()(surface);
  try {
    if (data == nullptr || t_flushed != surface || !from_webkit(__builtin_return_address(0)))
      return data;
    t_flushed = nullptr;
    Scratch* s = scratch_of(surface);
    if (s == nullptr || s->stride != cairo_image_surface_get_stride(surface) ||
        s->height != cairo_image_surface_get_height(surface) ||
        s->width != cairo_image_surface_get_width(surface))
      return data;
    s->pasting = true;
    return s->pixels.data();
  } catch (...) {
    return data;
  }
}

void cairo_surface_mark_dirty_rectangle(cairo_surface_t* surface, int x, int y, int width,
                                        int height) {
  try {
    if (from_webkit(__builtin_return_address(0))) {
      if (Scratch* s = scratch_of(surface)) {
        if (s->pasting) paste(surface, *s, x, y, width, height);
      } else {
        adopt(surface);
      }
    }
  } catch (...) {
  }
  real_dirty()(surface, x, y, width, height);
}

}  // extern "C"
