/*
 * Publishes the folder makeRelease made through the host's REST API. readReleaseFile first loads
 * release.json and checks each named file on disk against its size and SHA-256. A Publisher then
 * takes one release through fixed steps: it finds or creates a draft for the tag, brings the
 * draft's assets in line with release.json, lists them again to check, and only then clears the
 * draft flag. takeDraft sets the draft's id and upload address, and every later step uses them, so
 * the steps must run in this order. run stops at the first failed step and leaves the draft for a
 * later run to resume.
 */
#include "ReleasePublisher.h"

#include "GitHubApi.h"
#include "ReleaseMaker.h"

#include <map>

namespace kelvo::release
{

namespace
{
    // findRelease reads at most this many pages of 100 releases, so it searches at most 1000
    // releases; a tag beyond them is taken as having no release.
    constexpr int maxListPages = 10;

    // One entry of release.json's assets: the file's name in the output folder and on the host,
    // with the byte size and lower-case hex SHA-256 that make wrote.
    struct Asset
    {
        juce::String name;
        juce::int64 size = 0;
        juce::String sha256;
    };

    struct ReleaseFile
    {
        juce::String tag, name, notes;
        std::vector<Asset> assets;
    };

    // Accepts 1 to 255 characters from letters, digits, dot, dash and underscore, but not "." or
    // "..". The name is then the same string in release.json and in the host's listing, so the two
    // can be matched by name.
    bool isPlainName (const juce::String& name)
    {
        return name.isNotEmpty() && name.length() <= 255 && name != "." && name != ".."
               && name.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_");
    }

    // A status of 0 means no reply came, so the transport's own failure text is used; otherwise
    // the phrase gives the status and the JSON body's "message", when there is one, cut to 200
    // characters.
    juce::String why (const ApiReply& reply)
    {
        if (reply.status == 0)
            return reply.failure;

        const auto message = reply.json.getProperty ("message", {}).toString();
        return "the host answered " + juce::String (reply.status) + (message.isEmpty() ? juce::String() : " (" + message.substring (0, 200) + ")");
    }

    // A missing or unparsable release.json gives a void var whose properties read empty, so it
    // fails on the empty tag. Assets are appended in release.json's order, which is the order
    // uploadAssets sends them in.
    juce::Result readReleaseFile (const juce::File& out, ReleaseFile& release)
    {
        const auto file = out.getChildFile ("release.json");
        const auto json = juce::JSON::parse (file.loadFileAsString());
        release.tag = json.getProperty ("tag", {}).toString();
        release.name = json.getProperty ("name", {}).toString();
        release.notes = json.getProperty ("notes", {}).toString();

        if (release.tag.isEmpty() || ! json.getProperty ("assets", {}).isArray())
            return juce::Result::fail ("Couldn't read " + file.getFullPathName() + ": is this a folder KelvoRelease make made?");

        for (const auto& entry : *json.getProperty ("assets", {}).getArray())
        {
            // A missing "size" reads as -1, which no file's size equals, so such an entry fails
            // the check below.
            const Asset asset { entry.getProperty ("name", {}).toString(), (juce::int64) entry.getProperty ("size", -1),
                                entry.getProperty ("sha256", {}).toString() };

            if (! isPlainName (asset.name))
                return juce::Result::fail (file.getFullPathName() + " names an asset " + asset.name.quoted() + " that GitHub would rename.");

            const auto onDisk = out.getChildFile (asset.name);

            // Every file is hashed again, so a file changed after make stops the publish before
            // anything is sent.
            if (onDisk.getSize() != asset.size || sha256Hex (onDisk) != asset.sha256)
                return juce::Result::fail ("Couldn't check " + asset.name + ": the file in " + out.getFullPathName()
                                           + " isn't the one release.json describes (make the release again).");

            release.assets.push_back (asset);
        }

        return juce::Result::ok();
    }

    // The host's record must say the upload finished ("uploaded", which a half-sent asset does
    // not), have our size, and have a "digest" of exactly "sha256:" followed by our hex; only an
    // exact string match counts.
    bool matches (const juce::var& uploaded, const Asset& asset)
    {
        return uploaded.getProperty ("state", {}).toString() == "uploaded"
               && (juce::int64) uploaded.getProperty ("size", -1) == asset.size
               && uploaded.getProperty ("digest", {}).toString() == "sha256:" + asset.sha256;
    }

    class Publisher
    {
    public:
        // request is held by reference, so the PublishRequest must outlive the Publisher;
        // publishRelease keeps it alive for the whole call.
        Publisher (const PublishRequest& requestToUse, const std::function<void (const juce::String&)>& sayToUse)
            : request (requestToUse), say (sayToUse), api (requestToUse.api, requestToUse.token),
              repoUrl (requestToUse.api + "/repos/" + requestToUse.repo)
        {
        }

        juce::Result run()
        {
            auto result = readReleaseFile (request.out, release);

            // Each step's Result is assigned to result inside the condition, and || skips the rest
            // after the first failure.
            if (result.failed() || (result = findOrCreateDraft()).failed() || (result = uploadAssets()).failed()
                || (result = checkListedAssets()).failed())
                return result;

            return publishDraft();
        }

    private:
        // The release of the tag among every release the token may see; void when there is none.
        juce::Result findRelease (juce::var& found)
        {
            // Pages are read from 1 until the tag is found or a page holds fewer than 100 entries;
            // for example, 230 releases take pages 1 to 3. found stays void when no page lists the
            // tag, and that still counts as ok.
            for (int page = 1; page <= maxListPages; ++page)
            {
                const auto reply = api.send ("GET", repoUrl + "/releases?per_page=100&page=" + juce::String (page));

                if (reply.status != 200 || ! reply.json.isArray())
                    return juce::Result::fail ("Couldn't list the releases of " + request.repo + ": " + why (reply) + ".");

                for (const auto& listed : *reply.json.getArray())
                    if (listed.getProperty ("tag_name", {}).toString() == release.tag)
                    {
                        found = listed;
                        return juce::Result::ok();
                    }

                if (reply.json.size() < 100)
                    break;
            }

            return juce::Result::ok();
        }

        // A published release of the tag is refused. A draft of the tag is resumed as an earlier
        // run left it. Otherwise a new draft is created with release.json's tag, name and notes.
        juce::Result findOrCreateDraft()
        {
            juce::var found;
            const auto listed = findRelease (found);

            if (listed.failed())
                return listed;

            if (found.isObject() && ! (bool) found.getProperty ("draft", false))
                return juce::Result::fail ("Couldn't publish " + release.tag + ": it is already published on " + request.repo + ".");

            if (found.isObject())
            {
                say ("Resuming the draft of " + release.tag + ".");
                return takeDraft (found);
            }

            auto* body = new juce::DynamicObject();
            body->setProperty ("tag_name", release.tag);
            body->setProperty ("name", release.name);
            body->setProperty ("body", release.notes);
            body->setProperty ("draft", true);
            // The var takes the DynamicObject into its reference count, so body is not deleted
            // here.
            const auto reply = api.send ("POST", repoUrl + "/releases", juce::var (body));

            // A 422 is read as the tag already having a release that the listing did not show.
            if (reply.status == 422)
                return juce::Result::fail ("Couldn't create the release " + release.tag + ": the tag already has a release on " + request.repo + ".");

            if (reply.status != 201 || ! reply.json.isObject())
                return juce::Result::fail ("Couldn't create the release " + release.tag + ": " + why (reply) + ".");

            say ("Created the draft of " + release.tag + ".");
            return takeDraft (reply.json);
        }

        juce::Result takeDraft (const juce::var& draft)
        {
            id = draft.getProperty ("id", {}).toString();
            // The upload address is cut at its first "{", which drops the URL template, so upload
            // can append "?name=".
            uploadUrl = draft.getProperty ("upload_url", {}).toString().upToFirstOccurrenceOf ("{", false, false);

            // containsOnly is true for an empty string, so the id is checked for emptiness too.
            // The id goes into URLs unescaped. maySend must accept the upload address before the
            // token is sent to it.
            if (! id.containsOnly ("0123456789") || id.isEmpty() || ! api.maySend (uploadUrl))
                return juce::Result::fail ("Couldn't take the draft of " + release.tag + ": the host named no id or no upload address it may have the token for.");

            return juce::Result::ok();
        }

        // Only the first 100 assets are read. A later entry with the same name replaces an earlier
        // one in the map.
        juce::Result listAssets (std::map<juce::String, juce::var>& byName)
        {
            const auto reply = api.send ("GET", repoUrl + "/releases/" + id + "/assets?per_page=100");

            if (reply.status != 200 || ! reply.json.isArray())
                return juce::Result::fail ("Couldn't list the assets of the draft " + release.tag + ": " + why (reply) + ".");

            for (const auto& asset : *reply.json.getArray())
                byName[asset.getProperty ("name", {}).toString()] = asset;

            return juce::Result::ok();
        }

        // Returns nullptr when release.json doesn't name the asset; uploadAssets deletes such an
        // asset from the draft.
        const Asset* ours (const juce::String& name) const
        {
            for (const auto& asset : release.assets)
                if (asset.name == name)
                    return &asset;

            return nullptr;
        }

        juce::Result deleteAsset (const juce::String& name, const juce::var& asset)
        {
            const auto assetId = asset.getProperty ("id", {}).toString();
            // The id comes from the host and is escaped before it joins the URL. Only 204 counts
            // as success.
            const auto reply = api.send ("DELETE", repoUrl + "/releases/assets/" + juce::URL::addEscapeChars (assetId, true));

            if (reply.status != 204)
                return juce::Result::fail ("Couldn't delete the old " + name + " from the draft: " + why (reply) + ".");

            return juce::Result::ok();
        }

        // First every listed asset that release.json doesn't name is deleted. Then release.json's
        // assets are taken in order: a matching record is kept, a differing or half-sent one is
        // deleted and uploaded again, and a missing one is uploaded. result holds the first
        // failure; a failed listing skips the deletions and returns at the top of the loop. For
        // example, a draft holding a matching archive and a stale "old.delta" loses old.delta and
        // keeps the archive.
        juce::Result uploadAssets()
        {
            std::map<juce::String, juce::var> present;
            auto result = listAssets (present);

            for (const auto& [name, asset] : present)
                if (result.wasOk() && ours (name) == nullptr)
                    result = deleteAsset (name, asset);

            for (const auto& asset : release.assets)
            {
                if (result.failed())
                    return result;

                const auto found = present.find (asset.name);

                if (found != present.end() && matches (found->second, asset))
                {
                    say ("Kept " + asset.name + ": already uploaded whole.");
                    continue;
                }

                if (found != present.end() && (result = deleteAsset (asset.name, found->second)).failed())
                    return result;

                result = upload (asset);
            }

            return result;
        }

        juce::Result upload (const Asset& asset)
        {
            const auto file = request.out.getChildFile (asset.name);
            // Names ending in ".tar.gz" are sent as gzip and every other name as octet-stream.
            const auto type = asset.name.endsWith (".tar.gz") ? "application/gzip" : "application/octet-stream";
            const auto reply = api.upload (uploadUrl + "?name=" + juce::URL::addEscapeChars (asset.name, true), file, type);

            if (reply.status != 201)
                return juce::Result::fail ("Couldn't upload " + asset.name + ": " + why (reply) + ".");

            // The record in a 201 reply must still match release.json's size and digest, so a
            // cut-short or altered upload fails here.
            if (! matches (reply.json, asset))
                return juce::Result::fail ("Couldn't upload " + asset.name + ": the host reports another size or digest than the file's.");

            say ("Uploaded " + asset.name + " (" + juce::String (asset.size) + " bytes).");
            return juce::Result::ok();
        }

        // The draft is listed afresh after all uploads. The map's keys are unique and each of
        // release.json's assets was found in it, so equal counts mean the draft holds nothing
        // else; for example, 5 assets named and 6 listed fails.
        juce::Result checkListedAssets()
        {
            std::map<juce::String, juce::var> present;
            const auto listed = listAssets (present);

            if (listed.failed())
                return listed;

            for (const auto& asset : release.assets)
            {
                const auto found = present.find (asset.name);

                if (found == present.end() || ! matches (found->second, asset))
                    return juce::Result::fail ("Couldn't check " + asset.name + ": the draft " + release.tag
                                               + (found == present.end() ? " doesn't list it." : " lists it with another size or digest."));
            }

            if (present.size() != release.assets.size())
                return juce::Result::fail ("Couldn't check the draft " + release.tag + ": it holds assets release.json doesn't name.");

            return juce::Result::ok();
        }

        // Success needs a 200 whose reply has "draft" false; a reply without the flag counts as
        // still a draft.
        juce::Result publishDraft()
        {
            auto* body = new juce::DynamicObject();
            body->setProperty ("draft", false);
            const auto reply = api.send ("PATCH", repoUrl + "/releases/" + id, juce::var (body));

            if (reply.status != 200 || (bool) reply.json.getProperty ("draft", true))
                return juce::Result::fail ("Couldn't publish the draft " + release.tag + ": " + why (reply) + ".");

            say ("Published " + release.tag + " with " + juce::String ((int) release.assets.size()) + " assets.");
            return juce::Result::ok();
        }

        const PublishRequest& request;
        std::function<void (const juce::String&)> say;
        GitHubApi api;
        juce::String repoUrl;
        ReleaseFile release;
        juce::String id, uploadUrl;
    };
}

juce::Result publishRelease (const PublishRequest& request, const std::function<void (const juce::String&)>& say)
{
    return Publisher (request, say).run();
}

} // namespace kelvo::release
