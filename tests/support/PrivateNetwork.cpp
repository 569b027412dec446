/*
 * Makes throw-away TLS material with the openssl command, and gives the calling thread a mount
 * namespace in which the trust store, /etc/hosts and /etc/resolv.conf are replaced by bind mounts.
 * TestCertificates creates an authority, a certificate it signs and a self-signed one, in that
 * order. PrivateNetworkView records the thread's original namespace before leaving it, and its
 * destructor unmounts what it mounted and returns there. Every openssl, write or mount failure is
 * reported as a test failure, not an exception.
 */
#include "PrivateNetwork.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace kelvo::test
{

namespace
{
// Both the file checked in unavailableBecause and the place the authority is mounted over.
const juce::String trustStore { "/etc/ssl/certs/ca-certificates.crt" };

void openssl (const juce::StringArray& arguments, const juce::File& folder)
{
    juce::StringArray command { "openssl" };
    command.addArray (arguments);
    const auto made = run (Command (command).inFolder (folder));
    EXPECT_TRUE (made.succeeded()) << "openssl " << arguments.joinIntoString (" ") << ": " << made.err;
}

// A P-256 key; -nodes leaves the private key unencrypted so a test server can load it without a
// passphrase.
const juce::StringArray newKey { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
} // namespace

// folder is declared first in the struct, so it exists before the file members are built from it.
TestCertificates::TestCertificates()
    : authority (folder / "authority.pem"),
      trusted { folder / "trusted.pem", folder / "trusted.key" },
      selfSigned { folder / "self.pem", folder / "self.key" }
{
    const auto place = folder.dir;
    // Used only for the self-signed certificate.
    const auto ownName = juce::StringArray { "-subj", "/CN=127.0.0.1", "-days", "2" };

    auto authorityArguments = juce::StringArray { "req", "-x509" };
    authorityArguments.addArray (newKey);
    authorityArguments.addArray ({ "-keyout", "authority.key", "-out", "authority.pem", "-subj", "/CN=Kelvo test authority",
                                   "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
                                   "-addext", "keyUsage=critical,keyCertSign,cRLSign" });
    // The authority is made first: the signing step below reads authority.pem and authority.key.
    openssl (authorityArguments, place);

    auto request = juce::StringArray { "req" };
    request.addArray (newKey);
    request.addArray ({ "-keyout", "trusted.key", "-out", "trusted.csr", "-subj", "/CN=127.0.0.1" });
    openssl (request, place);

    EXPECT_TRUE ((folder / "trusted.ext").replaceWithText ("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                                          "extendedKeyUsage=serverAuth\n"));
    // -CAcreateserial writes the serial file that signing needs on a first run.
    openssl ({ "x509", "-req", "-in", "trusted.csr", "-CA", "authority.pem", "-CAkey", "authority.key",
               "-CAcreateserial", "-out", "trusted.pem", "-days", "2", "-extfile", "trusted.ext" }, place);

    auto self = juce::StringArray { "req", "-x509" };
    self.addArray (newKey);
    // It carries the same subjectAltName, so it differs from the trusted one only in who signed
    // it.
    self.addArray ({ "-keyout", "self.key", "-out", "self.pem", "-addext", "subjectAltName=IP:127.0.0.1" });
    self.addArray (ownName);
    openssl (self, place);
}

juce::String PrivateNetworkView::unavailableBecause()
{
    // unshare with CLONE_NEWNS and mount need root.
    if (geteuid() != 0)
        return "a private mount namespace, where the trust store and resolver are replaced, takes root";

    if (! juce::File (trustStore).existsAsFile())
        return trustStore + " is missing (the ca-certificates package)";

    return {};
}

PrivateNetworkView::PrivateNetworkView (const juce::File& authority)
{
    // Opened before unshare, so the destructor can return to the namespace the thread had;
    // O_CLOEXEC keeps it out of child programs.
    ownNamespace = open ("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);

    // Private first, so that no mount made here reaches the machine's own namespace.
    if (unshare (CLONE_NEWNS) != 0 || mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        // Nothing is mounted then, and the destructor still returns the thread to its namespace.
        ADD_FAILURE() << "no private mount namespace: " << strerror (errno);
        return;
    }

    const auto hosts = files / "hosts";
    const auto resolver = files / "resolv.conf";
    // Only localhost resolves from the file.
    EXPECT_TRUE (hosts.replaceWithText ("127.0.0.1 localhost\n::1 localhost\n"));
    EXPECT_TRUE (resolver.replaceWithText ("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));

    const std::pair<juce::File, juce::String> binds[] { { authority, trustStore }, { hosts, "/etc/hosts" },
                                                        { resolver, "/etc/resolv.conf" } };

    for (const auto& [file, place] : binds)
    {
        // Only successful mounts are recorded, so the destructor undoes exactly these.
        if (mount (file.getFullPathName().toRawUTF8(), place.toRawUTF8(), nullptr, MS_BIND, nullptr) == 0)
            mounted.add (place);
        else
            ADD_FAILURE() << "couldn't put " << file.getFullPathName() << " over " << place << ": " << strerror (errno);
    }
}

PrivateNetworkView::~PrivateNetworkView()
{
    // MNT_DETACH unmounts even while a file below is still open.
    for (const auto& place : mounted)
        umount2 (place.toRawUTF8(), MNT_DETACH);

    if (ownNamespace >= 0)
    {
        // Returns the thread to its original namespace.
        setns (ownNamespace, CLONE_NEWNS);
        close (ownNamespace);
    }
}

} // namespace kelvo::test
