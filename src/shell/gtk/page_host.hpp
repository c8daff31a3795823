// The web view that hosts the page: its web context and settings, the bridge scripts in their
// isolated world, the navigation policy, the page's script messages with their replies, and
// events delivered into the page. Main thread, except deliver().
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/page_bridge.hpp"
#include "shell/shell_config.hpp"

namespace talvora::shell::gtk {

class PageHost {
 public:
  struct Callbacks {
    // A link the user follows to the web: for the default browser.
    std::function<void(const std::string& url)> open_link;
    // The page asked to close its view.
    std::function<void()> close;
  };

  // The bridge receives the page's messages; `config` outlives the host.
  PageHost(const ShellConfig& config, PageBridge& bridge, Callbacks callbacks);
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  // Creates the view, once; under automation it is the view a WebDriver session drives.
  WebKitWebView* create_view(bool automation);
  // Starts loading the page in the view.
  void load();
  // The view is gone with its window: nothing reaches it any more.
  void forget_view() noexcept { view_ = nullptr; }
  WebKitWebView* view() const { return view_; }

  // Any thread: hands an event message (event_message()) to the page's listeners.
  void deliver(std::string message);

  // The page's inspector (TALVORA_DEVTOOLS): development builds only.
  bool developer_tools() const;

  // The last pointer press inside the view, needed to start a window drag (button 0: none yet).
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  };
  const Press& last_press() const { return last_press_; }

 private:
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void receive_script_message(JSCValue* value, WebKitScriptMessageReply* reply, bool& handed_over);
  WebKitWebContext* create_context(bool automation);
  WebKitUserContentManager* create_content_manager();
  WebKitSettings* create_settings() const;
  void watch_view(WebKitWebView* view);
  std::string app_origin() const;
  std::string page_origin() const;
  std::string page_url() const;

  const ShellConfig& config_;
  PageBridge& bridge_;
  Callbacks callbacks_;
  WebKitWebContext* context_ = nullptr;
  // Events go to the web process's event module as messages (no script value made here); without
  // the module, through a script call.
  bool events_by_message_ = false;
  // Cleared when the window is destroyed.
  WebKitWebView* view_ = nullptr;
  Press last_press_;
};

}  // namespace talvora::shell::gtk
