#pragma once

// Comparing and printing the update engine's Release record in test checks.

#include <Updater.h>

#include <ostream>

namespace kelvo::updater
{

inline bool operator== (const Release& a, const Release& b)
{
    return a.version == b.version && a.tag == b.tag && a.notes == b.notes && a.pageUrl == b.pageUrl
        && a.assetName == b.assetName && a.downloadUrl == b.downloadUrl && a.size == b.size && a.sha256 == b.sha256
        && a.signatureUrl == b.signatureUrl;
}

inline bool operator!= (const Release& a, const Release& b) { return ! (a == b); }

// How GoogleTest shows a record in a failed check.
inline void PrintTo (const Release& r, std::ostream* out)
{
    *out << "version=[" << r.version << "] tag=[" << r.tag << "] notes=[" << r.notes << "] page=[" << r.pageUrl
         << "] asset=[" << r.assetName << "] url=[" << r.downloadUrl << "] size=" << r.size
         << " sha256=[" << r.sha256 << "] signature=[" << r.signatureUrl << "]";
}

} // namespace kelvo::updater
