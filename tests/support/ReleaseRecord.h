#pragma once

// Comparing and printing the update engine's Release record in test checks,
// and building one by naming its fields, so that a new field can't shift the
// rows of a table.

#include <Updater.h>

#include <ostream>

namespace kelvo::updater
{

inline bool operator== (const DeltaAsset& a, const DeltaAsset& b)
{
    return a.name == b.name && a.fromVersion == b.fromVersion && a.toVersion == b.toVersion && a.downloadUrl == b.downloadUrl
        && a.size == b.size && a.sha256 == b.sha256 && a.signatureUrl == b.signatureUrl;
}

inline bool operator== (const Release& a, const Release& b)
{
    return a.version == b.version && a.tag == b.tag && a.notes == b.notes && a.pageUrl == b.pageUrl
        && a.assetName == b.assetName && a.downloadUrl == b.downloadUrl && a.size == b.size && a.sha256 == b.sha256
        && a.signatureUrl == b.signatureUrl && a.deltas == b.deltas;
}

inline bool operator!= (const Release& a, const Release& b) { return ! (a == b); }

// How GoogleTest shows a record in a failed check.
inline void PrintTo (const Release& r, std::ostream* out)
{
    *out << "version=[" << r.version << "] tag=[" << r.tag << "] notes=[" << r.notes << "] page=[" << r.pageUrl
         << "] asset=[" << r.assetName << "] url=[" << r.downloadUrl << "] size=" << r.size
         << " sha256=[" << r.sha256 << "] signature=[" << r.signatureUrl << "]";

    for (const auto& d : r.deltas)
        *out << " delta=[" << d.name << " " << d.fromVersion << ">" << d.toVersion << " " << d.downloadUrl << " "
             << d.size << " " << d.sha256 << " " << d.signatureUrl << "]";
}

// A record with the fields that are named set, the others empty:
//   releaseRecord().version ("1").tag ("v1").asset ("Kelvo-Linux.zip").url ("u")
struct ReleaseRecordBuilder
{
    Release record;

    ReleaseRecordBuilder& version (const juce::String& v)   { record.version = v; return *this; }
    ReleaseRecordBuilder& tag (const juce::String& v)       { record.tag = v; return *this; }
    ReleaseRecordBuilder& notes (const juce::String& v)     { record.notes = v; return *this; }
    ReleaseRecordBuilder& page (const juce::String& v)      { record.pageUrl = v; return *this; }
    ReleaseRecordBuilder& asset (const juce::String& v)     { record.assetName = v; return *this; }
    ReleaseRecordBuilder& url (const juce::String& v)       { record.downloadUrl = v; return *this; }
    ReleaseRecordBuilder& size (juce::int64 v)              { record.size = v; return *this; }
    ReleaseRecordBuilder& sha256 (const juce::String& v)    { record.sha256 = v; return *this; }
    ReleaseRecordBuilder& signature (const juce::String& v) { record.signatureUrl = v; return *this; }
    ReleaseRecordBuilder& delta (const DeltaAsset& v)       { record.deltas.push_back (v); return *this; }

    operator Release() const { return record; }
};

inline ReleaseRecordBuilder releaseRecord() { return {}; }

} // namespace kelvo::updater
