// GDI and layered windows on Windows: memory DCs with 32-bit top-down DIB sections, fonts and DrawTextW, the extended
// styles and SetWindowPos, UpdateLayeredWindow with per-pixel alpha, and the DWM's blur region and window
// attributes (a system without them answers the HRESULT, which callers take as "not available"). Failures answer
// 0 or false with the thread's last error set, as the Win32 calls do. What the test controls read
// (platform/testing/gdi_probe.h) is recorded beside the calls, and the failures they arm are taken before the system
// is asked.
#include <windows.h>
// After windows.h, which these need first.
#include <dwmapi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/gdi.h"
#include "platform/detail/gdi_controls.h"
#include "platform/win32/window_attribute_log.h"

namespace murmia::platform {
namespace {

HWND hwnd_of(Hwnd window) { return reinterpret_cast<HWND>(window); }
HDC hdc_of(Hdc dc) { return reinterpret_cast<HDC>(dc); }
HGDIOBJ object_of(HGdiObj object) { return reinterpret_cast<HGDIOBJ>(object); }

constexpr std::int32_t largest_side = 16384;

// The alpha of each window's last picture, so that a point over a transparent pixel of it is not taken for the
// window (the system's own hit test of layered windows is not the same on every system and version).
struct Picture {
  POINT at{};
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> alpha;
};

struct Pictures {
  std::mutex mutex;
  std::map<HWND, Picture> by_window;
};

Pictures& pictures() {
  static Pictures* p = new Pictures();
  return *p;
}

// What this backend keeps of the objects it made, beside the record the test controls read.
struct Record {
  std::mutex mutex;
  std::map<std::uintptr_t, std::int32_t> fonts;  // height of each font made and not deleted
  std::set<HGDIOBJ> top_down;                    // the DIB sections made here, all top-down
  std::size_t live = 0;                          // DCs, bitmaps, fonts and regions made and not deleted
};

Record& record() {
  static Record* r = new Record();
  return *r;
}

// Takes one armed failure of the call and sets the thread's last error to its code.
bool faulted(detail::GdiCall call) {
  const auto code = detail::gdi_record().take_fault(call);
  if (code) SetLastError(*code);
  return code.has_value();
}

void count_made(bool made) {
  if (!made) return;
  Record& r = record();
  std::lock_guard lock(r.mutex);
  ++r.live;
}

void count_deleted(bool deleted) {
  if (!deleted) return;
  Record& r = record();
  std::lock_guard lock(r.mutex);
  if (r.live > 0) --r.live;
}

std::int32_t hresult_of_last_error() { return static_cast<std::int32_t>(HRESULT_FROM_WIN32(GetLastError())); }

// The DIB section selected into the DC, if it is one.
bool selected_dib(HDC dc, DIBSECTION& out) {
  HGDIOBJ bitmap = GetCurrentObject(dc, OBJ_BITMAP);
  if (!bitmap) return false;
  return GetObjectW(bitmap, sizeof(out), &out) == sizeof(out) && out.dsBm.bmBits != nullptr &&
         out.dsBm.bmBitsPixel == 32;
}

// Whether the point falls on a transparent pixel of a picture this program gave the window.
bool transparent_at(HWND window, POINT point) {
  Pictures& p = pictures();
  std::lock_guard lock(p.mutex);
  auto it = p.by_window.find(window);
  if (it == p.by_window.end()) return false;
  const Picture& picture = it->second;
  const LONG x = point.x - picture.at.x;
  const LONG y = point.y - picture.at.y;
  if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) return false;
  return picture.alpha[static_cast<std::size_t>(y) * picture.width + x] == 0;
}

}  // namespace

std::uint32_t get_window_ex_style(Hwnd window) {
  if (!IsWindow(hwnd_of(window))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return static_cast<std::uint32_t>(GetWindowLongPtrW(hwnd_of(window), GWL_EXSTYLE));
}

bool set_window_ex_style(Hwnd window, std::uint32_t style) {
  if (!IsWindow(hwnd_of(window))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // The previous style may be 0, so only the last error tells a failure.
  SetLastError(0);
  const LONG_PTR before = SetWindowLongPtrW(hwnd_of(window), GWL_EXSTYLE, static_cast<LONG_PTR>(style));
  return before != 0 || GetLastError() == 0;
}

bool set_window_pos_topmost(Hwnd window, std::uint32_t flags) {
  detail::gdi_record().window_pos(window, flags);
  if (faulted(detail::GdiCall::set_window_pos)) return false;
  return SetWindowPos(hwnd_of(window), HWND_TOPMOST, 0, 0, 0, 0, flags) != FALSE;
}

Hrgn create_empty_region() {
  if (faulted(detail::GdiCall::dwm)) return 0;
  const auto region = reinterpret_cast<Hrgn>(CreateRectRgn(0, 0, -1, -1));
  count_made(region != 0);
  return region;
}

void delete_region(Hrgn region) {
  if (region != 0) count_deleted(DeleteObject(reinterpret_cast<HRGN>(region)) != FALSE);
}

std::expected<void, std::int32_t> dwm_enable_blur_behind(Hwnd window, Hrgn region) {
  detail::gdi_record().blur(window);
  if (faulted(detail::GdiCall::dwm)) return std::unexpected(hresult_of_last_error());
  if (region == 0) return std::unexpected(static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)));
  if (!IsWindow(hwnd_of(window))) {
    return std::unexpected(static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE)));
  }
  DWM_BLURBEHIND blur{};
  blur.dwFlags = DWM_BB_ENABLE | DWM_BB_BLURREGION;
  blur.fEnable = TRUE;
  blur.hRgnBlur = reinterpret_cast<HRGN>(region);
  blur.fTransitionOnMaximized = FALSE;
  const HRESULT result = DwmEnableBlurBehindWindow(hwnd_of(window), &blur);
  if (FAILED(result)) return std::unexpected(static_cast<std::int32_t>(result));
  return {};
}

std::expected<void, std::int32_t> dwm_set_window_attribute(Hwnd window, std::uint32_t attribute, std::uint32_t value) {
  if (faulted(detail::GdiCall::dwm)) return std::unexpected(hresult_of_last_error());
  if (!IsWindow(hwnd_of(window))) {
    return std::unexpected(static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE)));
  }
  const DWORD data = value;
  const HRESULT result = DwmSetWindowAttribute(hwnd_of(window), attribute, &data, sizeof(data));
  if (FAILED(result)) return std::unexpected(static_cast<std::int32_t>(result));
  win32::note_window_attribute(window, attribute, value);
  detail::gdi_record().attribute(window, attribute, value);
  return {};
}

Hdc create_compatible_dc() {
  if (faulted(detail::GdiCall::create_dc)) return 0;
  const auto dc = reinterpret_cast<Hdc>(CreateCompatibleDC(nullptr));
  count_made(dc != 0);
  return dc;
}

HGdiObj create_dib_section(std::int32_t width, std::int32_t height, std::uint8_t** bits) {
  if (faulted(detail::GdiCall::create_dib)) return 0;
  if (width <= 0 || height <= 0 || width > largest_side || height > largest_side) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* memory = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &memory, nullptr, 0);
  if (!bitmap || !memory) {
    if (bitmap) DeleteObject(bitmap);
    return 0;
  }
  std::memset(memory, 0, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  if (bits) *bits = static_cast<std::uint8_t*>(memory);
  {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.top_down.insert(bitmap);
    ++r.live;
  }
  return reinterpret_cast<HGdiObj>(bitmap);
}

HGdiObj create_font(std::int32_t height, std::int32_t weight, std::u16string_view face) {
  if (faulted(detail::GdiCall::create_font)) return 0;
  // A face name holds at most 31 units and its NUL.
  std::wstring name(face.begin(), face.begin() + std::min<std::size_t>(face.size(), LF_FACESIZE - 1));
  HFONT font = CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, name.c_str());
  if (font) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.fonts[reinterpret_cast<std::uintptr_t>(font)] = height;
    ++r.live;
  }
  return reinterpret_cast<HGdiObj>(font);
}

HGdiObj select_object(Hdc dc, HGdiObj object) {
  HGDIOBJ before = SelectObject(hdc_of(dc), object_of(object));
  if (before == HGDI_ERROR) return 0;
  return reinterpret_cast<HGdiObj>(before);
}

bool delete_object(HGdiObj object) {
  const bool deleted = object != 0 && DeleteObject(object_of(object)) != FALSE;
  if (deleted) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.fonts.erase(object);
    r.top_down.erase(object_of(object));
    if (r.live > 0) --r.live;
  }
  return deleted;
}

bool delete_dc(Hdc dc) {
  const bool deleted = dc != 0 && DeleteDC(hdc_of(dc)) != FALSE;
  count_deleted(deleted);
  return deleted;
}

void set_bk_mode_transparent(Hdc dc) { SetBkMode(hdc_of(dc), TRANSPARENT); }

void set_text_color(Hdc dc, std::uint32_t colour) { SetTextColor(hdc_of(dc), static_cast<COLORREF>(colour)); }

std::int32_t draw_text(Hdc dc, std::u16string_view text, Rect rect, std::uint32_t flags) {
  // DrawTextW may write into its text with some flags, so it gets a copy.
  std::wstring copy(text.begin(), text.end());
  RECT r{rect.left, rect.top, rect.right, rect.bottom};
  if (copy.size() > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  {
    Record& rec = record();
    std::lock_guard lock(rec.mutex);
    const auto font = reinterpret_cast<std::uintptr_t>(GetCurrentObject(hdc_of(dc), OBJ_FONT));
    const auto known = rec.fonts.find(font);
    detail::gdi_record().text(detail::TextCall{std::u16string(text), rect, flags,
                                               known == rec.fonts.end() ? 0 : known->second,
                                               static_cast<std::uint32_t>(GetTextColor(hdc_of(dc)))});
  }
  return DrawTextW(hdc_of(dc), copy.data(), static_cast<int>(copy.size()), &r, flags);
}

void gdi_flush() { GdiFlush(); }

bool update_layered_window(Hwnd window, Point at, std::int32_t width, std::int32_t height, Hdc source) {
  if (faulted(detail::GdiCall::update_layered_window)) return false;
  DIBSECTION dib{};
  if (!selected_dib(hdc_of(source), dib) || dib.dsBm.bmWidth != width || std::abs(dib.dsBm.bmHeight) != height) {
    // The picture must be exactly the DC's bitmap: a larger size would show memory past its end.
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  POINT destination{at.x, at.y};
  SIZE size{width, height};
  POINT origin{0, 0};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  if (!UpdateLayeredWindow(hwnd_of(window), nullptr, &destination, &size, hdc_of(source), &origin, 0, &blend,
                           ULW_ALPHA)) {
    return false;
  }
  Picture picture;
  picture.at = destination;
  picture.width = width;
  picture.height = height;
  picture.alpha.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  detail::Frame frame{at, width, height, {}};
  frame.bgra.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  GdiFlush();
  const auto* bits = static_cast<const std::uint8_t*>(dib.dsBm.bmBits);
  // GetObjectW answers a DIB section's height as positive whichever way its rows run, so the sections made here
  // are known by their handles.
  bool top_down = dib.dsBmih.biHeight < 0;
  {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    top_down = top_down || r.top_down.contains(GetCurrentObject(hdc_of(source), OBJ_BITMAP));
  }
  for (std::int32_t y = 0; y < height; ++y) {
    const std::int32_t row = top_down ? y : height - 1 - y;
    const std::uint8_t* line = bits + static_cast<std::size_t>(row) * dib.dsBm.bmWidthBytes;
    for (std::int32_t x = 0; x < width; ++x) picture.alpha[static_cast<std::size_t>(y) * width + x] = line[x * 4 + 3];
    std::memcpy(&frame.bgra[static_cast<std::size_t>(y) * width * 4], line, static_cast<std::size_t>(width) * 4);
  }
  detail::gdi_record().frame(window, std::move(frame));
  Pictures& p = pictures();
  std::lock_guard lock(p.mutex);
  // Windows gone since their last picture need theirs no more.
  std::erase_if(p.by_window, [](const auto& entry) { return !IsWindow(entry.first); });
  p.by_window[hwnd_of(window)] = std::move(picture);
  return true;
}

Hwnd window_from_point(Point point) {
  const POINT at{point.x, point.y};
  HWND found = WindowFromPoint(at);
  if (!found) return 0;
  HWND root = GetAncestor(found, GA_ROOT);
  if (!root || !transparent_at(root, at)) return reinterpret_cast<Hwnd>(found);
  // The system took our transparent pixel for the window: the answer is what lies below it, the next visible
  // top-level window in Z order whose rectangle holds the point and that is not transparent there either.
  for (HWND below = GetWindow(root, GW_HWNDNEXT); below; below = GetWindow(below, GW_HWNDNEXT)) {
    if (!IsWindowVisible(below)) continue;
    RECT r{};
    if (!GetWindowRect(below, &r) || !PtInRect(&r, at)) continue;
    if (transparent_at(below, at)) continue;
    return reinterpret_cast<Hwnd>(below);
  }
  return 0;
}

namespace detail {

std::size_t gdi_live_objects() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  return r.live;
}

// The fonts' heights and the DIB sections belong to the objects still alive, which stay counted.
void gdi_reset_backend() {}

}  // namespace detail

}  // namespace murmia::platform
