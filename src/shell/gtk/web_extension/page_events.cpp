// Loaded by WebKit into the page's web process. The shell sends each event for the page as a user
// message (a GVariant string, the JSON text of { event, payload }); this module hands it to the
// page's bridge as the DOM event the bridge listens for. The UI process then makes no script
// value per event: a script call from there costs it memory it never returns.
//
// The event is dispatched from a script world of this module's own, which the page cannot reach
// or tamper with (its document, CustomEvent and dispatchEvent are the pristine ones), and only
// into the top frame while it shows the app's own origin.
#include <cstring>
#include <new>

#include <webkit2/webkit-web-extension.h>

namespace {

constexpr const char* kDeliverMessage = "talvora-event";
constexpr const char* kDeliverFunction = "__talvoraDispatch";
constexpr const char* kDeliverScript =
    "globalThis.__talvoraDispatch = (json) => { document.dispatchEvent("
    "new CustomEvent('talvora-ipc-event', { detail: json })); };";

struct Extension {
  WebKitScriptWorld* world = nullptr;
  gchar* origin = nullptr;  // "scheme://host[:port]"
};

// The top frame shows a document of the app's origin (the origin, then "/" or nothing).
bool shows_app_origin(WebKitFrame* frame, const gchar* origin) {
  const gchar* uri = webkit_frame_get_uri(frame);
  if (uri == nullptr || origin == nullptr) return false;
  const std::size_t n = std::strlen(origin);
  return std::strncmp(uri, origin, n) == 0 && (uri[n] == '/' || uri[n] == '\0');
}

void dispatch(Extension* extension, WebKitWebPage* page, const gchar* json) {
  // Deprecated in WebKitGTK 2.50 but still the way to the top frame's script worlds in this API.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (frame == nullptr || !shows_app_origin(frame, extension->origin)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, extension->world);
  if (context == nullptr) return;
  // The world's globals start afresh with each document: define the function when it is missing.
  JSCValue* function = jsc_context_get_value(context, kDeliverFunction);
  if (!jsc_value_is_function(function)) {
    g_object_unref(function);
    JSCValue* defined = jsc_context_evaluate(context, kDeliverScript, -1);
    if (defined != nullptr) g_object_unref(defined);
    function = jsc_context_get_value(context, kDeliverFunction);
  }
  if (jsc_value_is_function(function)) {
    JSCValue* result = jsc_value_function_call(function, G_TYPE_STRING, json, G_TYPE_NONE);
    if (result != nullptr) g_object_unref(result);
  }
  // A listener's exception is the page's own; it must not stay pending in this context.
  jsc_context_clear_exception(context);
  g_object_unref(function);
  g_object_unref(context);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), kDeliverMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    dispatch(static_cast<Extension*>(data), page, g_variant_get_string(parameters, nullptr));
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), data);
}

}  // namespace

// The initialisation data is the app's origin. The module lives as long as the web process.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* web_extension, const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) return;
  auto* extension = new (std::nothrow) Extension;
  if (extension == nullptr) return;
  extension->world = webkit_script_world_new();
  extension->origin = g_variant_dup_string(data, nullptr);
  g_signal_connect(web_extension, "page-created", G_CALLBACK(on_page_created), extension);
}
