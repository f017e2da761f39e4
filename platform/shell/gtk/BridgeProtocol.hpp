#pragma once

// The messages between the shell (UI process) and its web-process extension.
// Both sides include this header, so a name or a format changes in one place.
//
// Page -> shell (webkit_web_page_send_message_to_view):
//   kInvoke    (frame t, document t, origin s, main frame b, command ay,
//               raw body b, json s, bytes ay); answered with kReply. The
//               command is UTF-8 without a terminating NUL (it may hold
//               one); `json` is empty for a raw body, `bytes` for any other
//   kDocument  (frame t, document t, origin s, main frame b): a frame has a
//              new window object; whatever the shell kept for its old
//              document is stale
//   kFrameGone (frame t): a frame was destroyed
// Shell -> page (webkit_web_view_send_message_to_page):
//   kEvent     (event json s, targets a(ttt): frame, document, handler): the
//               JSON value each target handler is called with
//
// A document id is unique within a web process for its life and never
// reused; together with the frame id it names one page document.
//
// Each k...Format is the message's type; k...Build and k...Read are the
// g_variant_new and g_variant_get forms of the same type (`@` takes or gives
// a child as a GVariant, `&` reads a string in place).

namespace platform::shell::gtk::protocol {

inline constexpr unsigned kVersion = 2;

inline constexpr const char* kInvoke = "zephandor.invoke";
inline constexpr const char* kInvokeFormat = "(ttsbaybsay)";
inline constexpr const char* kInvokeBuild = "(ttsb@ayb@s@ay)";
inline constexpr const char* kInvokeRead = "(tt&sb@ayb@s@ay)";
inline constexpr const char* kReplyFormat = "(bs)";
inline constexpr const char* kReplyRead = "(b&s)";
inline constexpr const char* kDocument = "zephandor.document";
inline constexpr const char* kDocumentFormat = "(ttsb)";
inline constexpr const char* kDocumentRead = "(tt&sb)";
inline constexpr const char* kFrameGone = "zephandor.frame-gone";
inline constexpr const char* kFrameGoneFormat = "(t)";
inline constexpr const char* kEvent = "zephandor.event";
inline constexpr const char* kEventFormat = "(sa(ttt))";
inline constexpr const char* kEventBuild = "(@s@a(ttt))";
inline constexpr const char* kEventRead = "(&sa(ttt))";
inline constexpr const char* kEventTargetsFormat = "a(ttt)";
inline constexpr const char* kEventTargetFormat = "(ttt)";
inline constexpr const char* kInitFormat = "(u)";

}  // namespace platform::shell::gtk::protocol
