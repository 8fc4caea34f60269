#pragma once
// State texts of devices and port mappings. They are fixed, compared byte for byte,
// and travel unchanged to the window and the control pipe.
#include <string>

namespace core {

using StateT = std::string;

namespace state {
// Run states
inline const StateT kStopped = "stopped";
inline const StateT kStarting = "starting";
inline const StateT kStarted = "started";
inline const StateT kStopping = "stopping";
inline const StateT kSleeping = "sleeping";
// Device and mapping states
inline const StateT kPending = "pending";
inline const StateT kOk = "ok";
inline const StateT kPortInUse = "portInUse";
inline const StateT kPortInvalid = "portInvalid";
inline const StateT kConnBrokerFail = "connBrokerFail";
inline const StateT kConnBoxFail = "connBoxFail";
inline const StateT kBoxOfflineNotExist = "boxOfflineNotExist";
inline const StateT kBoxPasswordErr = "boxPasswordErr";
inline const StateT kBoxAccountErr = "boxAccountErr";
inline const StateT kBoxBanned = "boxBanned";
inline const StateT kBoxNonRemote = "boxNonRemote";
inline const StateT kBoxBadVersion = "boxBadVersion";
inline const StateT kBoxDnsResolveFail = "boxDnsResolveFail";
inline const StateT kPortCopyFail = "portCopyFail";
inline const StateT kUnknownErr = "unknownErr";
}  // namespace state

}  // namespace core
