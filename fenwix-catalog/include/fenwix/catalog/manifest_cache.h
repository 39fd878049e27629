// Manifests by path, shared by the whole process. A manifest is written
// once, under a name of its own (the snapshot id is part of it), and never
// changed, so its bytes and what they decode to can be kept: a listing after
// another process's commit reads only the manifest list and the manifests
// that commit added. A hit is also checked against the length the manifest
// list records for the file, when it records one.
//
// Keys: a path that names its object on its own (absolute, or a URL) is
// shared by every store; a manifest named by a relative key (a catalog with
// a relative root) is read every time, since two stores may give one
// relative key different objects.
//
// Budget: FENWIX_MANIFEST_CACHE_BYTES (a positive integer) bytes of manifest
// files, else 128 MiB; the least recently used go first. A manifest larger
// than the budget is read and decoded but not kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenwix/catalog/data_file_entry.h"
#include "fenwix/catalog/equality_delete.h"
#include "fenwix/catalog/manifest_list.h"
#include "fenwix/core/error.h"
#include "fenwix/store/store.h"

namespace fenwix::catalog {

// How many manifests one listing reads from storage at once.
inline constexpr std::size_t kManifestReadConcurrency = 16;

// The bytes of each named manifest, in order: from the cache, else read
// from the store, up to kManifestReadConcurrency at once. The first failure
// (in list order) is returned, the store's error unchanged.
Result<std::vector<store::Bytes>> fetch_manifests(store::Store& store,
                                                  std::span<const ManifestRef> refs);

// The live entries of each data manifest (decoded once per process with
// the inheritance its list record gives), in order; fetched as above. A
// decoding failure is a catalog error with the decoder's message.
Result<std::vector<std::shared_ptr<const std::vector<DataFileEntry>>>> read_data_manifests(
    store::Store& store, std::span<const ManifestRef> refs);

// The same for delete manifests of equality-delete files.
Result<std::vector<std::shared_ptr<const std::vector<EqualityDeleteFile>>>> read_delete_manifests(
    store::Store& store, std::span<const ManifestRef> refs);

// A manifest list's bytes, through the same cache (a list is written once
// under its snapshot's name, too).
Result<store::Bytes> fetch_manifest_list(store::Store& store, const std::string& path);

// Keeps the bytes a committer has just stored at `path`, so that listings
// and later commits of this process need not read them back.
void remember_manifest(const store::Store& store, const std::string& path, store::Bytes bytes);

// Drops everything (tests, and callers that measure cold reads).
void clear_manifest_cache();

}  // namespace fenwix::catalog
