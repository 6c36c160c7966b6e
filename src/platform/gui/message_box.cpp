// Message boxes of the window manager model. A box is a modal window of the
// system's class "#32770" with its text and an OK button, with or without a
// display (drawn on one when there is); the owner is disabled until it is
// answered: by the input script's "click OK", by the person at the display, or,
// once the script is over, by the end of the input. Without a display the box
// is also written to standard error.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "gui_host.h"
#include "gui_internal.h"
#include "platform_internal.h"

namespace ceplat::gui {

namespace {

// Message boxes that were answered, with their answers.
std::map<HWND, int>& BoxResults() {
  static auto* results = new std::map<HWND, int>;
  return *results;
}

}  // namespace

LRESULT CALLBACK MessageBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_KEYDOWN:
      // Enter presses the box's default button, Escape closes it.
      if (wp == VK_RETURN || wp == VK_ESCAPE) {
        BoxResults()[h] = IDOK;
        DestroyImpl(h);
      }
      return 0;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
        BoxResults()[h] = LOWORD(wp);
        DestroyImpl(h);
      }
      return 0;
    case WM_CLOSE:
      BoxResults()[h] = IDOK;
      DestroyImpl(h);
      return 0;
    default:
      return DefProc(h, msg, wp, lp);
  }
}

namespace {

// The lines of a box's text, each at most maxWidth pixels wide: broken at the
// spaces, a word wider than a line at the characters. Line breaks in the text
// are kept.
std::vector<std::u16string> WrapText(const std::u16string& text, int maxWidth) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find(u'\n', start);
    std::u16string para = text.substr(start, nl == std::u16string::npos ? std::u16string::npos : nl - start);
    std::u16string line;
    size_t i = 0;
    while (i < para.size()) {
      size_t space = para.find(u' ', i);
      std::u16string word = para.substr(i, space == std::u16string::npos ? std::u16string::npos : space - i);
      i = space == std::u16string::npos ? para.size() : space + 1;
      std::u16string joined = line.empty() ? word : line + u" " + word;
      if (DisplayTextWidth(joined) <= maxWidth) {
        line = joined;
        continue;
      }
      if (!line.empty()) lines.push_back(line);
      line.clear();
      // The word alone, cut where it no longer fits.
      for (char16_t c : word) {
        if (!line.empty() && DisplayTextWidth(line + c) > maxWidth) {
          lines.push_back(line);
          line.clear();
        }
        line += c;
      }
    }
    lines.push_back(line);
    if (nl == std::u16string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A modal box: the owner is disabled until OK is pressed. The
// box is as wide as its text (with the icon beside it), within the screen; a
// text wider than the screen allows is wrapped onto more lines.
int ShowModalBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type) {
  constexpr int kLineHeight = 16, kTextTop = 14, kRightMargin = 20, kScreenMargin = 4;
  const bool icon = (type & kBoxIconMask) == MB_ICONEXCLAMATION;
  const int textLeft = icon ? kBoxIconLeft + kBoxIconSize + 12 : 20;
  const int screenWidth = simboard::Config().screenWidth, screenHeight = simboard::Config().screenHeight;
  const int chrome = 2 * kDialogFrame;
  const int maxText = std::max(40, screenWidth - 2 * kScreenMargin - chrome - textLeft - kRightMargin);
  std::vector<std::u16string> lines = WrapText(text, maxText);
  int textWidth = 0;
  for (const std::u16string& line : lines) textWidth = std::max(textWidth, DisplayTextWidth(line));
  const int extraLines = static_cast<int>(lines.size()) - 1;
  int width = std::max(160, chrome + textLeft + textWidth + kRightMargin);
  int height = kCaptionHeight + chrome + 80 + extraLines * kLineHeight;
  int x = std::max(0, (screenWidth - width) / 2);
  int y = std::max(0, (screenHeight - height) / 2);
  HWND box = CreateSystemWindow(u"#32770", caption.c_str(), WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, x, y,
                                width, height, owner, 0);
  if (!box) return IDOK;
  if (icon) Find(box)->boxIcon = type & kBoxIconMask;
  int cw = ClientWidth(*Find(box));
  for (size_t i = 0; i < lines.size(); ++i)
    CreateSystemWindow(u"STATIC", lines[i].c_str(), WS_CHILD | WS_VISIBLE, textLeft,
                       kTextTop + static_cast<int>(i) * kLineHeight, textWidth, kLineHeight, box, 0);
  HWND ok = CreateSystemWindow(u"BUTTON", u"OK", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, (cw - 60) / 2,
                               44 + extraLines * kLineHeight, 60, 24, box, IDOK);
  if (Window* okButton = Find(ok)) {
    RECT r = ScreenRect(*okButton);
    RECT b = ScreenRect(*Find(box));
    TraceLine("MessageBoxShown hWnd=" + TraceHandle(box) + " owner=" + TraceHandle(owner) + " left=" +
              std::to_string(b.left) + " top=" + std::to_string(b.top) + " right=" + std::to_string(b.right) +
              " bottom=" + std::to_string(b.bottom) + " lines=" + std::to_string(lines.size()) + " okLeft=" +
              std::to_string(r.left) + " okTop=" + std::to_string(r.top) + " okRight=" + std::to_string(r.right) +
              " okBottom=" + std::to_string(r.bottom));
  }
  Window* ownerWindow = Find(owner);
  bool ownerWasEnabled = ownerWindow && !(ownerWindow->style & WS_DISABLED);
  if (ownerWasEnabled) ownerWindow->style |= WS_DISABLED;
  while (Find(box)) {
    MSG m;
    if (GetMessageImpl(&m, nullptr, 0, 0) == 0) {
      PostQuitMessage(static_cast<int>(m.wParam));  // the owner's loop ends too
      break;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  if (ownerWasEnabled && (ownerWindow = Find(owner))) ownerWindow->style &= ~DWORD(WS_DISABLED);
  DestroyImpl(box);
  auto it = BoxResults().find(box);
  int result = it == BoxResults().end() ? IDOK : it->second;
  BoxResults().erase(box);
  return result;
}


}  // namespace

}  // namespace ceplat::gui

using namespace ceplat;
using namespace ceplat::gui;

extern "C" {

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::u16string text = lpText ? std::u16string(lpText, detail::WideLength(lpText)) : std::u16string();
  std::u16string caption = lpCaption ? std::u16string(lpCaption, detail::WideLength(lpCaption)) : u"Error";
  if (!DisplayActive()) {
    std::fprintf(stderr, "MessageBox [%s] %s\n", Utf8(caption).c_str(), Utf8(text).c_str());
    std::fflush(stderr);
  }
  int result = ShowModalBox(Find(hWnd) ? hWnd : nullptr, text, caption, uType);
  TraceLine("MessageBoxW hWnd=" + TraceHandle(hWnd) + " lpText=" + TraceText(lpText) +
            " lpCaption=" + TraceText(lpCaption) + " uType=" + TraceHex(uType) + " result=" + std::to_string(result));
  return result;
}

}  // extern "C"
