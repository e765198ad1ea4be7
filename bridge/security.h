// The security descriptor of the bridge's pipe: the user who runs both sides
// has full access, nobody else any (the default one lets everyone read).
#pragma once

#include "pipe.h"

#include <memory>
#include <vector>

namespace dornak::bridge {

class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return;
        DWORD needed = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
        user_.resize(needed);
        const bool haveUser = needed > 0 && GetTokenInformation(token, TokenUser, user_.data(), needed, &needed) != 0;
        CloseHandle(token);
        if (!haveUser) return;
        PSID sid = reinterpret_cast<TOKEN_USER *>(user_.data())->User.Sid;
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        if (InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) == 0 ||
            AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) == 0 ||
            InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) == 0 ||
            SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) == 0)
            return;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        ready_ = true;
    }
    // Null when the descriptor could not be made: the caller then refuses to
    // open the pipe rather than fall back to the default one.
    SECURITY_ATTRIBUTES *attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    std::vector<uint8_t> user_;
    std::vector<uint8_t> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

}  // namespace dornak::bridge
