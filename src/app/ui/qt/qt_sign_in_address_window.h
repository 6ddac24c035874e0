// Internal to the Qt implementation: the sign-in address window of the UI port (a window of its
// own, "SignInAddressWindow"): why no browser shows the page ("SignInAddressReason"), the address
// in a read-only field the user selects or copies ("SignInAddress", "CopySignInAddress"), and the
// field for the address the browser ended on ("PastedSignInAddress", sent by "SendSignInAddress" or
// Return). This header names no Qt type.
//
// Threads: the UI thread only (the port's rule).
#pragma once

#include <memory>

#include "app/ui/port/sign_in_address_pane.h"

namespace quarn::ui::qt {

std::unique_ptr<SignInAddressPane> make_sign_in_address_pane();

}  // namespace quarn::ui::qt
