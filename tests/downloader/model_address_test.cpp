// A model's page or short form becomes the model, its revision and folder;
// anything else is not a model, and no name that would leave the download
// folder is taken.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "downloader/model_address.h"

namespace {

// The hub is a bare host and the mirror a full address with a scheme and a closing slash;
// model_page gets both as they stand, so it has to match pages of either form.
const std::string kHub = "quorlin.co";
const std::string kMirror = "https://quorlin-mirror.com/";

// An empty model means the address must be refused. Inside a ModelRef, an empty revision or folder
// means the address named none; the default revision is not filled in at this stage.
struct PageCase {
    const char* address;
    std::optional<ModelRef> model;
};

// Names are judged after percent-decoding: "a%20b" yields the folder "a b", while "%2E%2E" is
// refused just as a plain ".." is. A check on the raw text alone would let the encoded form
// through.
TEST(ModelAddress, PagesOfTheHubAndTheMirrorNameTheModelItsRevisionAndFolder) {
    const PageCase cases[] = {
        {"https://quorlin.co/org/m1", ModelRef{"org", "m1", "", ""}},
        {"https://quorlin.co/org/m1/", ModelRef{"org", "m1", "", ""}},
        {"https://QUORLIN.co/org/m1?library=x#files", ModelRef{"org", "m1", "", ""}},
        {"quorlin.co/org/m1", ModelRef{"org", "m1", "", ""}},
        {"https://quorlin-mirror.com/org/m1", ModelRef{"org", "m1", "", ""}},
        {"https://quorlin.co/org/m1/tree/v2.0", ModelRef{"org", "m1", "v2.0", ""}},
        {"https://quorlin.co/org/m1/tree/main/onnx", ModelRef{"org", "m1", "main", "onnx"}},
        {"https://quorlin.co/org/m1/tree/main/onnx/fp16/", ModelRef{"org", "m1", "main", "onnx/fp16"}},
        {"https://quorlin.co/org/m1/tree/main/a%20b", ModelRef{"org", "m1", "main", "a b"}},
        // Files, other pages, other hosts.
        {"https://quorlin.co/org/m1/blob/main/config.json", std::nullopt},
        {"https://quorlin.co/org/m1/resolve/main/config.json", std::nullopt},
        {"https://quorlin.co/org/m1/tree", std::nullopt},
        {"https://quorlin.co/org", std::nullopt},
        {"https://example.org/org/m1", std::nullopt},
        {"https://example.org/quorlin.co/org/m1", std::nullopt},
        {"ftp://quorlin.co/org/m1", std::nullopt},
        // Names that would climb out of, or break, the model's folder.
        {"https://quorlin.co/../m1", std::nullopt},
        {"https://quorlin.co/org/%2E%2E", std::nullopt},
        {"https://quorlin.co/org/m%2F1", std::nullopt},
        {"https://quorlin.co/org/m1/tree/main/../../x", std::nullopt},
        {"https://quorlin.co/org/m1/tree/main/a%5Cb", std::nullopt},
        {"https://quorlin.co/org/m1/tree/main/a//b", std::nullopt},
        {"https://quorlin.co//org/m1", std::nullopt},
    };
    for (const PageCase& c : cases) {
        const auto model = model_page(c.address, kHub, kMirror);
        // Fatal on purpose: the comparisons below dereference both optionals, which is only valid
        // once they agree on holding a value.
        ASSERT_EQ(model.has_value(), c.model.has_value()) << c.address;
        if (!model) continue;
        EXPECT_EQ(model->org, c.model->org) << c.address;
        EXPECT_EQ(model->model, c.model->model) << c.address;
        EXPECT_EQ(model->revision, c.model->revision) << c.address;
        EXPECT_EQ(model->folder, c.model->folder) << c.address;
    }
}

// A page address's port stays with the model: its listing and its files are
// asked where the page was (always over https, since the listing may carry
// the token).
TEST(ModelAddress, ThePagesPortCarriesOverToTheListingAndTheFiles) {
    const struct {
        const char* page;
        const char* listing;
        const char* file;
    } cases[] = {
        {"https://quorlin.co:8443/org/m1", "https://quorlin.co:8443/api/models/org/m1?revision=main",
         "https://quorlin.co:8443/org/m1/resolve/c0ffee/a/b.json"},
        {"http://quorlin.co:8443/org/m1", "https://quorlin.co:8443/api/models/org/m1?revision=main",
         "https://quorlin.co:8443/org/m1/resolve/c0ffee/a/b.json"},
        {"https://quorlin.co/org/m1", "https://quorlin.co/api/models/org/m1?revision=main",
         "https://quorlin.co/org/m1/resolve/c0ffee/a/b.json"},
        {"quorlin.co/org/m1/tree/v2", "https://quorlin.co/api/models/org/m1?revision=v2",
         "https://quorlin.co/org/m1/resolve/c0ffee/a/b.json"},
    };
    for (const auto& c : cases) {
        const auto model = model_page(c.page, kHub, kMirror);
        ASSERT_TRUE(model) << c.page;
        EXPECT_EQ(model_listing_address(kHub, *model), c.listing) << c.page;
        EXPECT_EQ(model_file_address(kHub, *model, "c0ffee", "a/b.json"), c.file) << c.page;
    }
    EXPECT_EQ(model_listing_address(kHub, model_short_form("org/m1")),
              "https://quorlin.co/api/models/org/m1?revision=main");
}

// Unlike model_page, which returns an empty optional, model_short_form throws on text it can't
// take. Outer spaces are dropped, and what follows "@" may hold slashes, so
// "Org-2/m_1.b@refs/pr/3" gives the revision "refs/pr/3".
TEST(ModelAddress, TheShortFormIsOrgSlashModelWithAnOptionalRevision) {
    const std::pair<const char*, std::optional<ModelRef>> cases[] = {
        {"org/m1", ModelRef{"org", "m1", "", ""}},
        {" org/m1@v1.0 ", ModelRef{"org", "m1", "v1.0", ""}},
        {"Org-2/m_1.b@refs/pr/3", ModelRef{"Org-2", "m_1.b", "refs/pr/3", ""}},
        {"org", std::nullopt},
        {"org/", std::nullopt},
        {"/m1", std::nullopt},
        {"org/m1/extra", std::nullopt},
        {"../m1", std::nullopt},
        {"org/m1@", std::nullopt},
        {"org/m1@a b", std::nullopt},
        {"https://quorlin.co/org/m1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        if (!expected) {
            EXPECT_THROW(model_short_form(text), std::invalid_argument) << text;
            continue;
        }
        // An exception here fails the test and skips the remaining cases.
        const ModelRef model = model_short_form(text);
        EXPECT_EQ(model.org, expected->org) << text;
        EXPECT_EQ(model.model, expected->model) << text;
        EXPECT_EQ(model.revision, expected->revision) << text;
    }
}

TEST(ModelAddress, TheListingAsksForTheRevisionAndFilesComeFromTheCommit) {
    const ModelRef model{"org", "m1", "", ""};
    // With no revision in the model, the listing asks for "main".
    EXPECT_EQ(model_listing_address("quorlin.co", model), "https://quorlin.co/api/models/org/m1?revision=main");
    // In the query the revision is one value, so its slashes become "%2F".
    EXPECT_EQ(model_listing_address("quorlin.co", ModelRef{"org", "m1", "refs/pr/3", ""}),
              "https://quorlin.co/api/models/org/m1?revision=refs%2Fpr%2F3");
    const std::string commit(40, 'a');
    // The commit takes the revision's place, so a branch that moves after the listing can't change
    // which files are fetched. Slashes in the file name stay as folder separators, but "#" must
    // become "%23", or the rest would be read as a fragment and never reach the server.
    EXPECT_EQ(model_file_address("quorlin.co", model, commit, "onnx/model #1.onnx"),
              "https://quorlin.co/org/m1/resolve/" + commit + "/onnx/model%20%231.onnx");
}

}  // namespace
