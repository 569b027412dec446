#pragma once

// https on the loopback host as a user has it: a throw-away certificate
// authority that this platform's libcurl trusts, and names that don't
// resolve, without touching the machine's own trust store or resolver.

#include "ReleaseHost.h"
#include "TempFolder.h"

#include <juce_core/juce_core.h>

namespace kelvo::test
{

// A throw-away certificate authority, a certificate it signed for 127.0.0.1
// and one for 127.0.0.1 that signed itself, made with the openssl command in
// a private folder that goes with the object. A failure to make them is a
// test failure.
struct TestCertificates
{
    TestCertificates();

    TempFolder folder { "kelvo-tls" };
    juce::File authority;   // the authority's certificate (PEM)
    TlsIdentity trusted;    // signed by the authority
    TlsIdentity selfSigned; // signed by nobody else
};

// For the life of the object, the calling thread (and every thread it starts)
// sees the file system through a mount namespace of its own, in which the
// system's trust store (/etc/ssl/certs/ca-certificates.crt, the one Debian's
// libcurl reads whatever SSL_CERT_FILE says) holds `authority` alone,
// /etc/hosts names only localhost, and /etc/resolv.conf names 127.0.0.1,
// where nothing answers: any other name fails to resolve and no query leaves
// the machine. Nothing changes for other processes. A view that could not be
// made is a test failure.
class PrivateNetworkView
{
public:
    // Why no such view can be made here (it takes root); empty when it can.
    static juce::String unavailableBecause();

    explicit PrivateNetworkView (const juce::File& authority);
    ~PrivateNetworkView();

    PrivateNetworkView (const PrivateNetworkView&) = delete;
    PrivateNetworkView& operator= (const PrivateNetworkView&) = delete;

private:
    TempFolder files { "kelvo-view" };
    juce::StringArray mounted;
    int ownNamespace = -1; // the namespace the thread had before, to go back to
};

} // namespace kelvo::test
