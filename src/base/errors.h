// Error kinds of the whole system. Every failure carries a fixed, user-facing
// message that the front ends print unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnu {

// Base of every vault-system error; also a failed key derivation.
class TarnuError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The supplied credential does not unlock this vault.
class WrongPassword : public TarnuError {
 public:
  using TarnuError::TarnuError;
};

// The vault file exists but is damaged or not a vault.
class VaultCorrupt : public TarnuError {
 public:
  using TarnuError::TarnuError;
};

// The audit chain or anchor check failed at a human unlock.
class AuditAnchorError : public VaultCorrupt {
 public:
  using VaultCorrupt::VaultCorrupt;
};

// No vault file at the path.
class VaultMissing : public TarnuError {
 public:
  using TarnuError::TarnuError;
};

// A save was refused because another process replaced the vault file after this
// instance read it; writing would silently undo that process's work.
class VaultChanged : public TarnuError {
 public:
  using TarnuError::TarnuError;
};

// Agent access.
class AgentAuthError : public TarnuError {
 public:
  using TarnuError::TarnuError;
};
class AgentLockedError : public AgentAuthError {
 public:
  using AgentAuthError::AgentAuthError;
};
class AgentScopeError : public TarnuError {
 public:
  using TarnuError::TarnuError;
};

// Devices and pairings.
class DeviceError : public TarnuError {
 public:
  using TarnuError::TarnuError;
};
class PairingError : public TarnuError {
 public:
  using TarnuError::TarnuError;
};

// Folder sync.
class SyncError : public TarnuError {
 public:
  using TarnuError::TarnuError;
};
class SyncConflict : public SyncError {
 public:
  using SyncError::SyncError;
};
class SyncCorrupt : public SyncError {
 public:
  using SyncError::SyncError;
};

// Backup packages.
class BackupError : public TarnuError {
 public:
  using TarnuError::TarnuError;
};
class BackupRefused : public BackupError {
 public:
  using BackupError::BackupError;
};

// The three plain kinds, kept apart from the vault family because the front
// ends treat them differently.
class ValueError : public std::runtime_error {  // bad values from the caller
 public:
  using std::runtime_error::runtime_error;
};
class NotFoundError : public std::runtime_error {  // no such entry or agent
 public:
  using std::runtime_error::runtime_error;
};
class PermissionError : public std::runtime_error {  // reserved to the human principal
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarnu
