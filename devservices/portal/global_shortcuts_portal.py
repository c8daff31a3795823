#!/usr/bin/python3
"""A stand-in for the desktop portal's org.freedesktop.portal.GlobalShortcuts (version 1), for a
private session bus: it owns org.freedesktop.portal.Desktop and serves the interface at
/org/freedesktop/portal/desktop as the documented frontend does, without a dialog.

What it checks, as a real portal does (a failed check is a D-Bus error and a "rejected" record):
- handle_token and session_handle_token are valid object path elements ([A-Za-z0-9_]+); unlike
  the real portal, which makes up a token when one is missing, it requires both, since the app
  must know its Request path before it calls;
- option values have their documented types; shortcut ids are non-empty and not repeated; a
  preferred_trigger is in the XDG shortcuts format ("CTRL+SHIFT+g"), which the real frontend
  passes on unchecked and a desktop would ignore;
- BindShortcuts names a session that exists and that this caller created;
- the Request and Session objects live at /org/freedesktop/portal/desktop/{request,session}/
  SENDER/TOKEN, SENDER being the caller's unique name without ':' and with '.' as '_'.
Every answer is a Response signal on the Request object, sent just before the method's reply.

Options:
  --record FILE            one JSON line per event (sessions, binds, closes, rejections)
  --bind-response N        the Response code of BindShortcuts (0 binds; 2 refuses, as when the
                           user or the desktop says no)
  --without-global-shortcuts   owns the name but serves no GlobalShortcuts interface (a portal
                           whose desktop has no backend for it)

Control, on the same bus at /dev/talvora/PortalStandIn (interface dev.talvora.PortalStandIn):
  Activate(s id) -> u      emits Activated then Deactivated for `id` to every session that bound
                           it; answers how many sessions it signalled.
"""

import argparse
import json
import re
import sys
import time

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
CONTROL_PATH = "/dev/talvora/PortalStandIn"
ERROR_INVALID = "org.freedesktop.portal.Error.InvalidArgument"
ERROR_DENIED = "org.freedesktop.DBus.Error.AccessDenied"

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/><arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/><arg type="a{sv}" name="results"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="dev.talvora.PortalStandIn">
    <method name="Activate">
      <arg type="s" name="shortcut_id" direction="in"/>
      <arg type="u" name="sessions" direction="out"/>
    </method>
  </interface>
</node>
"""

TOKEN = re.compile(r"[A-Za-z0-9_]+")
# The XDG shortcuts format: modifiers, then one key name (an XKB keysym name).
TRIGGER = re.compile(r"((CTRL|ALT|SHIFT|NUM|LOGO)\+)*[A-Za-z0-9_]+")
MODIFIER_WORDS = {"CTRL": "Ctrl", "ALT": "Alt", "SHIFT": "Shift", "NUM": "Num", "LOGO": "Logo"}


class Rejected(Exception):
    def __init__(self, name, message):
        super().__init__(message)
        self.name = name


def caller_path(kind, sender, token):
    return f"{PATH}/{kind}/{sender.lstrip(':').replace('.', '_')}/{token}"


def trigger_description(trigger):
    *mods, key = trigger.split("+")
    return "+".join([MODIFIER_WORDS[m] for m in mods] + [key.upper() if len(key) == 1 else key])


class Portal:
    def __init__(self, bus, args):
        self.bus = bus
        self.args = args
        self.node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
        self.sessions = {}  # path -> {"owner", "registration", "shortcuts": {id: props}}
        self.record_file = open(args.record, "a", buffering=1) if args.record else None
        if not args.without_global_shortcuts:
            bus.register_object(PATH, self.interface("org.freedesktop.portal.GlobalShortcuts"),
                                self.on_portal_call, self.on_get_property, None)
        else:
            # The portal runs, but no backend offers global shortcuts: another interface only.
            bus.register_object(PATH, self.interface("org.freedesktop.portal.Request"),
                                lambda *a: a[-1].return_dbus_error(ERROR_INVALID, "no"),
                                None, None)
        bus.register_object(CONTROL_PATH, self.interface("dev.talvora.PortalStandIn"),
                            self.on_control_call, None, None)

    def interface(self, name):
        return self.node.lookup_interface(name)

    def record(self, event, **fields):
        if self.record_file:
            self.record_file.write(json.dumps({"event": event, **fields}) + "\n")

    # ---- GlobalShortcuts

    def on_get_property(self, bus, sender, path, interface, name):
        return GLib.Variant("u", 1) if name == "version" else None

    def on_portal_call(self, bus, sender, path, interface, method, params, invocation):
        try:
            handler = {"CreateSession": self.create_session, "BindShortcuts": self.bind_shortcuts,
                       "ListShortcuts": self.list_shortcuts}[method]
            handler(sender, params.unpack(), invocation)
        except Rejected as e:
            self.record("rejected", method=method, sender=sender, error=str(e))
            invocation.return_dbus_error(e.name, str(e))

    def typed_options(self, params_variant, index):
        """The a{sv} at `index` as {key: GLib.Variant}, to check each value's type."""
        vardict = params_variant.get_child_value(index)
        return {vardict.get_child_value(i).get_child_value(0).get_string():
                vardict.get_child_value(i).get_child_value(1).get_variant()
                for i in range(vardict.n_children())}

    @staticmethod
    def string_option(options, key, required=True):
        value = options.get(key)
        if value is None:
            if required:
                raise Rejected(ERROR_INVALID, f"missing option '{key}'")
            return None
        if value.get_type_string() != "s":
            raise Rejected(ERROR_INVALID, f"Expected type 's' for option '{key}', "
                                          f"got '{value.get_type_string()}'")
        return value.get_string()

    @staticmethod
    def token(options, key):
        value = Portal.string_option(options, key)
        if not TOKEN.fullmatch(value):
            raise Rejected(ERROR_INVALID, f"Invalid token '{value}' in '{key}'")
        return value

    def answer(self, sender, token, invocation, code, results):
        """Answers through a Request object: its Response signal, then the method's reply with
        the Request's path. The signal goes first, as it may from a real portal whose backend is
        quick (the documented race): a caller that subscribes only once it has the reply misses
        it."""
        path = caller_path("request", sender, token)
        registration = self.bus.register_object(
            path, self.interface("org.freedesktop.portal.Request"),
            lambda *a: a[-1].return_value(None), None, None)
        self.bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                             GLib.Variant("(ua{sv})", (code, results)))
        self.bus.unregister_object(registration)
        invocation.return_value(GLib.Variant("(o)", (path,)))
        return path

    def create_session(self, sender, _, invocation):
        options = self.typed_options(invocation.get_parameters(), 0)
        handle_token = self.token(options, "handle_token")
        session_token = self.token(options, "session_handle_token")
        session_path = caller_path("session", sender, session_token)
        if session_path in self.sessions:
            raise Rejected(ERROR_INVALID, f"session {session_path} exists")
        registration = self.bus.register_object(
            session_path, self.interface("org.freedesktop.portal.Session"),
            lambda bus, s, p, i, method, params, inv: self.close_session(s, p, inv),
            lambda *a: GLib.Variant("u", 1), None)
        self.sessions[session_path] = {"owner": sender, "registration": registration,
                                       "shortcuts": {}}
        request = self.answer(sender, handle_token, invocation, 0,
                              {"session_handle": GLib.Variant("s", session_path)})
        self.record("CreateSession", sender=sender, session=session_path, request=request)

    def owned_session(self, sender, session_path):
        session = self.sessions.get(session_path)
        if session is None or session["owner"] != sender:
            raise Rejected(ERROR_DENIED, "Invalid session")
        return session

    def bind_shortcuts(self, sender, params, invocation):
        session_path, shortcuts, parent_window, _ = params
        options = self.typed_options(invocation.get_parameters(), 3)
        handle_token = self.token(options, "handle_token")
        session = self.owned_session(sender, session_path)
        listed = invocation.get_parameters().get_child_value(1)
        bound = {}
        for i in range(listed.n_children()):
            entry = listed.get_child_value(i)
            shortcut_id = entry.get_child_value(0).get_string()
            if not shortcut_id:
                raise Rejected(ERROR_INVALID, "Unexpected empty shortcut id")
            if shortcut_id in bound:
                raise Rejected(ERROR_INVALID, f"shortcut id '{shortcut_id}' repeated")
            props = {entry.get_child_value(1).get_child_value(j).get_child_value(0).get_string():
                     entry.get_child_value(1).get_child_value(j).get_child_value(1).get_variant()
                     for j in range(entry.get_child_value(1).n_children())}
            description = self.string_option(props, "description", required=False) or ""
            trigger = self.string_option(props, "preferred_trigger", required=False)
            if trigger is not None and not TRIGGER.fullmatch(trigger):
                raise Rejected(ERROR_INVALID, f"preferred_trigger '{trigger}' is not in the "
                                              "XDG shortcuts format")
            bound[shortcut_id] = {"description": description, "preferred_trigger": trigger}
        code = self.args.bind_response
        if code == 0:
            session["shortcuts"] = bound
        results = {"shortcuts": GLib.Variant("a(sa{sv})", [
            (sid, {"description": GLib.Variant("s", p["description"]),
                   "trigger_description": GLib.Variant(
                       "s", trigger_description(p["preferred_trigger"])
                       if p["preferred_trigger"] else "")})
            for sid, p in bound.items()])} if code == 0 else {}
        request = self.answer(sender, handle_token, invocation, code, results)
        self.record("BindShortcuts", sender=sender, session=session_path,
                    parent_window=parent_window, shortcuts=bound, request=request)

    def list_shortcuts(self, sender, params, invocation):
        session_path, _ = params
        options = self.typed_options(invocation.get_parameters(), 1)
        handle_token = self.token(options, "handle_token")
        session = self.owned_session(sender, session_path)
        listed = [(sid, {"description": GLib.Variant("s", p["description"])})
                  for sid, p in session["shortcuts"].items()]
        self.answer(sender, handle_token, invocation, 0,
                    {"shortcuts": GLib.Variant("a(sa{sv})", listed)})

    def close_session(self, sender, path, invocation):
        session = self.sessions.get(path)
        if session is None or session["owner"] != sender:
            invocation.return_dbus_error(ERROR_DENIED, "Invalid session")
            return
        del self.sessions[path]
        self.bus.unregister_object(session["registration"])
        self.record("SessionClosed", sender=sender, session=path)
        invocation.return_value(None)

    # ---- Control

    def on_control_call(self, bus, sender, path, interface, method, params, invocation):
        (shortcut_id,) = params.unpack()
        signalled = 0
        stamp = int(time.monotonic() * 1000)
        for session_path, session in self.sessions.items():
            if shortcut_id not in session["shortcuts"]:
                continue
            for member in ("Activated", "Deactivated"):
                self.bus.emit_signal(session["owner"], PATH,
                                     "org.freedesktop.portal.GlobalShortcuts", member,
                                     GLib.Variant("(osta{sv})",
                                                  (session_path, shortcut_id, stamp, {})))
            signalled += 1
        self.record("Activate", shortcut=shortcut_id, sessions=signalled)
        invocation.return_value(GLib.Variant("(u)", (signalled,)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--record")
    parser.add_argument("--bind-response", type=int, default=0)
    parser.add_argument("--without-global-shortcuts", action="store_true")
    args = parser.parse_args()

    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    portal = Portal(bus, args)

    def acquired(*_):
        print("portal stand-in: ready", flush=True)

    def lost(*_):
        print(f"portal stand-in: cannot own {NAME}", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)  # SIGTERM
    loop.run()
    del portal


if __name__ == "__main__":
    main()
