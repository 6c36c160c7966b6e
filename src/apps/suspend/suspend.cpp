// Suspend: a small test window for the board with three push buttons.
// "Suspend" puts the system into the suspend power state, "Reset" resets it and
// "Quit" ends the program. While the window is created, GPIO pin 112 is set up
// as an interrupt pin bound to the named event "GpioEvent\Pin112" through the
// board's GPIO library; a failure there is reported and the window stays usable.
#include <windows.h>
#include <pm.h>

#include "pinkit.h"

#define IDC_SUSPEND 1000
#define IDC_RESET 1001
#define IDC_QUIT 1002

// Exit code of a start that could not register the class or create the window.
#define EXIT_START_FAILED 16

static const WCHAR kClassName[] = TEXT("Suspend Test");
static const WCHAR kWindowTitle[] = TEXT("Suspend Test");

// Main window: visible, captioned with a close box; no sizing frame, no
// minimise or maximise box. Placed at (0, 0) and centred by OnCreate.
#define MAIN_WINDOW_STYLE (WS_VISIBLE | WS_CAPTION | WS_SYSMENU)
#define MAIN_WINDOW_WIDTH 170
#define MAIN_WINDOW_HEIGHT 110

#define BUTTON_STYLE (WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON)

// The entry's instance handle; stored before the class is registered and used
// as the instance of the three buttons.
static HINSTANCE g_hInstance = NULL;
// What GpioOpenHandle returned: NULL until OnCreate runs, INVALID_HANDLE_VALUE
// when the open failed, otherwise an open handle held until OnDestroy.
static HANDLE g_hGpio = NULL;

static LRESULT OnCreate(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
static LRESULT OnPaint(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
static LRESULT OnCommand(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
static LRESULT OnDestroy(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

// One entry of the window procedure's dispatch table.
typedef struct {
  UINT32 message;
  LRESULT (*handler)(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
} MessageHandler;

static const MessageHandler MessageHandlerTable[] = {
    {WM_PAINT, OnPaint},
    {WM_DESTROY, OnDestroy},
    {WM_COMMAND, OnCommand},
    {WM_CREATE, OnCreate},
};

// The handler of the first table entry for the message, or the platform's
// default handling for messages the table does not list (WM_CLOSE among them,
// which destroys the window).
static LRESULT CALLBACK MainWndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  for (size_t i = 0; i < ARRAYSIZE(MessageHandlerTable); ++i) {
    if (MessageHandlerTable[i].message == msg) return MessageHandlerTable[i].handler(hWnd, msg, wParam, lParam);
  }
  return DefWindowProcW(hWnd, msg, wParam, lParam);
}

static void ShowError(HWND hWnd, LPCWSTR text) {
  MessageBoxW(hWnd, text, TEXT("Error"), MB_ICONEXCLAMATION | MB_OK);
}

static void CreateButton(HWND hParent, LPCWSTR text, int id, int x, int y) {
  CreateWindowExW(0, TEXT("BUTTON"), text, BUTTON_STYLE, x, y, 70, 25, hParent, (HMENU)(UINT_PTR)id, g_hInstance,
                  NULL);
}

// Centres the window on the screen, adds the buttons and sets GPIO pin 112 up.
// Creation goes on whatever the GPIO library answers.
static LRESULT OnCreate(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  HDC hdcScreen = GetDC(NULL);
  INT32 screenWidth = GetDeviceCaps(hdcScreen, HORZRES);
  INT32 screenHeight = GetDeviceCaps(hdcScreen, VERTRES);
  ReleaseDC(NULL, hdcScreen);

  RECT rect;
  GetWindowRect(hWnd, &rect);
  INT32 windowWidth = rect.right - rect.left;
  INT32 windowHeight = rect.bottom - rect.top;
  // Signed, truncating toward zero: a window wider than the screen gets a small
  // negative x (-2 on a 165-pixel screen), not one rounded down.
  INT32 x = (screenWidth - windowWidth) / 2;
  INT32 y = (screenHeight - windowHeight) / 2;
  MoveWindow(hWnd, x, y, windowWidth, windowHeight, FALSE);

  CreateButton(hWnd, TEXT("Suspend"), IDC_SUSPEND, 10, 10);
  CreateButton(hWnd, TEXT("Reset"), IDC_RESET, 90, 10);
  CreateButton(hWnd, TEXT("Quit"), IDC_QUIT, 90, 55);

  g_hGpio = GpioOpenHandle();
  if (g_hGpio == INVALID_HANDLE_VALUE) {
    ShowError(hWnd, TEXT("Failed to open GPIO driver"));
    return 0;
  }
  if (!GpioSetupInterruptPin(g_hGpio, 4, 19, 0, 1, TEXT("GpioEvent\\Pin112"), 1)) {
    ShowError(hWnd, TEXT("Failed to setup GPIO pin 112 as interrupt pin"));
  }
  return 0;
}

// Nothing is drawn: the client area is the class's white background and the buttons.
static LRESULT OnPaint(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  PAINTSTRUCT ps;
  BeginPaint(hWnd, &ps);
  EndPaint(hWnd, &ps);
  return 0;
}

// The control identifier is the low word; the notification code in the high
// word is not looked at. Commands never reach the default handling.
static LRESULT OnCommand(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (LOWORD(wParam)) {
    case IDC_SUSPEND:
      // Returns once the system has resumed; the window is still there.
      SetSystemPowerState(NULL, POWER_STATE_SUSPEND, 0);
      break;
    case IDC_RESET:
      SetSystemPowerState(NULL, POWER_STATE_RESET, 0);
      break;
    case IDC_QUIT:
      // Sent, so the window is destroyed before this handler returns.
      SendMessageW(hWnd, WM_CLOSE, 0, 0);
      break;
    default:
      break;
  }
  return 0;
}

// Ends the message loop and releases the GPIO handle if the open gave one.
static LRESULT OnDestroy(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  PostQuitMessage(0);
  if (g_hGpio != NULL && g_hGpio != INVALID_HANDLE_VALUE) GpioCloseHandle(g_hGpio);
  return 0;
}

// Registers the window class and creates, shows and paints the main window.
// Returns the window, or NULL when the class or the window cannot be made.
static HWND InitInstance(HINSTANCE hInstance, int nCmdShow) {
  g_hInstance = hInstance;

  WNDCLASSW wc;
  wc.style = 0;
  wc.lpfnWndProc = MainWndProc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = hInstance;
  wc.hIcon = NULL;
  wc.hCursor = LoadCursorW(NULL, IDC_ARROW);
  wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
  wc.lpszMenuName = NULL;
  wc.lpszClassName = kClassName;
  if (RegisterClassW(&wc) == 0) return NULL;

  HWND hWnd = CreateWindowExW(0, kClassName, kWindowTitle, MAIN_WINDOW_STYLE, 0, 0, MAIN_WINDOW_WIDTH,
                              MAIN_WINDOW_HEIGHT, NULL, NULL, hInstance, NULL);
  if (!IsWindow(hWnd)) return NULL;

  ShowWindow(hWnd, nCmdShow);
  UpdateWindow(hWnd);
  return hWnd;
}

extern "C" int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow) {
  if (InitInstance(hInstance, nCmdShow) == NULL) return EXIT_START_FAILED;

  MSG msg;
  while (GetMessageW(&msg, NULL, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return (int)msg.wParam;
}
