#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "downloader/model_address.h"
#include "session/file_patterns.h"
#include "session/model_listing.h"
#include "session/target_decision.h"

class ConfigManager;
class FileLedger;

// What one download of a model does with each selected file, decided before
// anything starts: for both front ends, on top of the download owner's own
// decision on what stands at a path (decide_target), with the listing's size
// and SHA-256 as the server's side.

enum class PlanStep {
    fetch,       // nothing stands at the target
    resume,      // the program's own partial file of this very revision
    up_to_date,  // the program's own finished file, equal to the listing: nothing is fetched
    // The program's own file, but of another revision or not what the listing
    // says: fetched again. It stays as it is until the new one is complete
    // and checked.
    replace,
    // Equal to the listing in size, but only its SHA-256 can tell: hashed
    // first; equal means up to date, else `if_digest_differs`.
    hash_first,
    // Changed since the program wrote it, the user's own, or another
    // address's: the user's answer (the window's question, quorlin-dl's
    // --overwrite / -c).
    ask,
};

struct PlanFacts {
    std::int64_t listed_size = 0;
    std::string listed_sha256;  // "" when the listing gives none
    // What stands at the path and the records of it, as the download owner
    // reads them, with a record of the same model file at another revision
    // counted as this address's (see `record_of_other_revision`).
    TargetFacts target;
    // The record that decides names the same file of the same model at
    // another revision (the model changed on the hub since).
    bool record_of_other_revision = false;
    // The SHA-256 the program's record of the finished file knows (the hub's
    // ETag is the file's digest); "" when it knows none.
    std::string recorded_sha256;
    std::int64_t size_on_disk = 0;
};

struct PlanDecision {
    PlanStep step = PlanStep::fetch;
    Owner owner = Owner::nobody;
    PlanStep if_digest_differs = PlanStep::ask;  // for hash_first
    // For hash_first on a file the user put there: equal means it is adopted
    // as the program's own, which the event log says once.
    bool adopts = false;
};

PlanDecision plan_step(const PlanFacts& facts);

struct PlannedFile {
    ListedFile listed;
    std::string key;      // "{org}/{model}/{path}", below the download folder
    std::string address;  // the file at the listing's commit, on the hub
    std::string target;   // absolute path
    PlanDecision decision;
    std::int64_t on_disk = 0;  // bytes at the target now
};

struct ModelPlan {
    ModelRef model;
    std::string commit;
    std::string folder;  // absolute download folder
    std::vector<PlannedFile> files;  // the selected ones, in the listing's order
    size_t listed_count = 0;         // before the selection
};

// Selects the listing's files (the address's folder, then the patterns) and
// decides on each from the disk and the ledger's rows. Never writes.
ModelPlan plan_model(const ConfigManager& config, const FileLedger& ledger, const ModelRef& model,
                     const ModelListing& listing, const FilePatterns& patterns, const std::string& folder,
                     const std::string& hub_host);

// Settles a hash_first file by reading it (seconds for gigabytes): up to date
// when its SHA-256 is the listing's, else the step it then takes. Gives the
// event-log line for a user's file adopted as up to date, "" otherwise;
// `keep_going` may cut the reading short (the file then counts as differing).
std::string settle_by_digest(PlannedFile& file, const std::function<bool()>& keep_going = {});

// The bytes a file still needs from the server, once the owner has said
// whether it resumes what is there.
std::int64_t still_to_come(const PlannedFile& file, bool resumes);

// The dry-run word for a step: "下载", "已是最新", or why it is left alone.
std::string plan_step_text(const PlannedFile& file);
