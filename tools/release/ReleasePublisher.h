#pragma once

// Publishing a release made by makeRelease on GitHub (or a host that speaks
// its REST API): as a draft first, every asset uploaded and checked, and only
// then made visible.

#include <juce_core/juce_core.h>

#include <functional>

namespace kelvo::release
{

/** What `KelvoRelease publish` was asked to do. */
struct PublishRequest
{
    juce::File out;        // the folder makeRelease made, with release.json
    juce::String repo;     // OWNER/NAME
    juce::String api { "https://api.github.com" };
    juce::String token;    // never shown
};

/** Publishes the release of request.out: checks every asset on disk against
    release.json, finds the release of its tag among the repository's
    releases (drafts included: the token may see them), refuses a tag that
    is already published, creates the release as a draft unless a draft of
    the tag is there (a run cut short), and uploads each asset to the upload
    address the release names. An asset the draft already holds whole, with
    the size and digest of release.json, is kept; one that differs, or was
    left half uploaded, is deleted and uploaded again; assets release.json
    does not name are deleted. Each upload's reply, and then the release's
    list of assets, must show every asset with its size and digest. Only
    then is the draft published. `say` gets a line for each step. Fails
    with one sentence naming the asset (or release) and the step. Blocks. */
juce::Result publishRelease (const PublishRequest& request, const std::function<void (const juce::String&)>& say);

} // namespace kelvo::release
