#pragma once
// What the agent does on the user's desktop for the window: its start-at-login entry
// and opening the log folder in the file manager. The window reaches these through the
// controller; failures come back as values (and are logged).
#include <string>
#include <vector>

#include "net/error.h"

namespace shell {

// The start-at-login registration's name.
inline constexpr char kAutoStartName[] = "ZODoveziVudodezErezi";
// The program's name as the menu entry (data/nordwick-agent.desktop) shows it.
inline constexpr char kDisplayName[] = "Nordwick Print Agent";

// Registers this executable with args (each quoted for the entry's command line; the
// window passes "-tray" and its --config) to start at login, or removes the entry. The
// desktop's start-up list shows kDisplayName, and localizedName (the window's caption)
// in Chinese when it is not empty.
net::Error setStartAtLogin(bool on, const std::string& localizedName,
                           const std::vector<std::string>& args = {"-tray"});
// Whether this executable is registered to start at login.
bool startsAtLogin();

// Opens the log folder (created when missing) in the desktop's file manager. dir is set
// to the folder either way.
net::Error openLogFolder(std::string& dir);

}  // namespace shell
