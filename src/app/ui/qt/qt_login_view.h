// Internal to the Qt implementation: the sign-in pane of the UI port over Qt WebEngine (a
// QWebEngineView in a window of its own). Built only where Qt WebEngine is found at build time;
// the toolkit offers it only where the engine's helper process is installed. This header names no
// Qt type.
//
// The browser: a persistent profile in the given folder (cookies and cache survive the run), or
// an off-the-record profile without one; the client's User-Agent; a certificate the engine's own
// store refuses for its unknown authority is accepted only when its chain verifies against the
// settings' CA bundle for the page's host (the program's HTTPS requests trust the same file), and
// every other certificate error is refused (never an exception for a host); a load that fails on a
// refused certificate is reported with its certificate error; downloads are cancelled and handed to
// the controller;
// navigations to the final redirect address are stopped before they load and reported; the local
// pages come from the program's Qt resources ("qrc:/login/<name>"); the page's device-trust
// question answers the settings' text.
//
// Threads: the UI thread only (the port's rule).
#pragma once

#include <memory>
#include <string>

#include "app/ui/port/login_pane.h"

namespace quarn::ui::qt {

// Whether Qt WebEngine can run here: its helper process is installed, and the engine may start
// for this user (web_engine_may_start_as).
bool web_engine_available();
// Why web_engine_available() is false, in the user's words; empty when it is true.
std::string web_engine_unavailable_reason();

// Whether the engine may start for a process of that effective user id. The engine's sandbox
// refuses root, and the engine then ends the whole program; so for root only where the sandbox was
// turned off on purpose (QTWEBENGINE_DISABLE_SANDBOX, or "--no-sandbox" in
// QTWEBENGINE_CHROMIUM_FLAGS). Otherwise the sign-in uses the system browser.
bool web_engine_may_start_as(unsigned int effective_uid);

std::unique_ptr<LoginPane> make_login_pane();

}  // namespace quarn::ui::qt
