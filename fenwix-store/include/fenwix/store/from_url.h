// store_from_url: turns a table or warehouse location, as a user writes it,
// into a ready Store. It performs no storage operation: whether a bucket
// exists or credentials work shows at the first operation on the store
// (unless building the client already rejects the configuration).
//
// Locations (scheme prefixes matched exactly and case-sensitively):
//   "s3://" or "s3a://" bucket[/prefix]   S3 (region from the environment)
//   "gs://" bucket[/prefix]               Google Cloud Storage
//   "az://" container[/prefix]            Azure Blob Storage (needs
//                                         AZURE_STORAGE_ACCOUNT_NAME)
//   "file://" path, or "/" path           LocalStore rooted at the path
// Anything else (the empty location included) is CoreError::Store
//   store_from_url: unsupported scheme in "{location}" (supported: s3://,
//   s3a://, gs://, az://, file://, /path)
//
// Environment read here (values that are not valid UTF-8 count as unset; an
// empty value counts as set): S3 region = AWS_DEFAULT_REGION, else
// AWS_REGION, else "us-east-1"; AZURE_STORAGE_ACCOUNT_NAME for "az://".
// Credentials, endpoints and client options are the object-store client's
// own reading of the environment (make_object_store).
//
// Synchronous; may be called from any thread (it reads the environment, so
// it must not race with setenv in the same process).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fenwix/core/error.h"
#include "fenwix/store/store.h"

namespace fenwix::store {

enum class ObjectScheme { S3, Gcs, Azure };

// A fully parsed object-store location: everything store_from_url decides
// itself before a client is built.
struct ObjectLocation {
  ObjectScheme scheme = ObjectScheme::S3;
  // The location exactly as the caller gave it (for messages; it may carry
  // userinfo or a query, so strip those before echoing it).
  std::string location;
  // Bucket (S3, GCS) or container (Azure): the text between the scheme and
  // the first "/" after it; may be empty ("s3://" alone).
  std::string bucket;
  // Key prefix as written after that "/", with no "/" added or removed:
  // "s3://b/warehouse/db" gives "warehouse/db", "gs://b/a/b/" gives "a/b/",
  // "gs://b/" and "gs://b" give "". The backend appends the trailing "/".
  std::string prefix;
  // S3 only: AWS_DEFAULT_REGION, else AWS_REGION, else "us-east-1". It
  // overrides any region the client reads from the environment.
  std::string region;
  // Azure only: AZURE_STORAGE_ACCOUNT_NAME (required; never empty-checked).
  std::string account;
};

// Splits the text after the scheme at its first "/": (bucket, prefix).
// Without a "/" the whole text is the bucket and the prefix is empty.
std::pair<std::string, std::string> split_bucket_and_prefix(std::string_view rest);

// True when the location begins with one of the object-store schemes.
bool is_object_store_location(std::string_view location);

// Parses an object-store location. Fails only with CoreError::Store: the
// missing-account message for "az://" without AZURE_STORAGE_ACCOUNT_NAME
//   store_from_url: az:// requires AZURE_STORAGE_ACCOUNT_NAME env var
// or the unsupported-scheme message when the location has no object scheme.
Result<ObjectLocation> parse_object_location(std::string_view location);

// The selection described above. Object-store locations are parsed with
// parse_object_location and handed to make_object_store; "/" paths and
// "file://" URLs give a LocalStore.
Result<std::shared_ptr<Store>> store_from_url(std::string_view location);

// Hook for the object-store backend: configures the client for `loc` (S3:
// bucket, region and entity-tag conditional writes over what the
// environment gave; GCS: bucket; Azure: account and container), builds it,
// and wraps it in the backend with `loc.prefix`. A client that cannot be
// built is CoreError::Store with the client's own text.
//
// Exactly one definition exists, in fenwix-store/src/make_object_store.cpp.
// That file belongs to the object-store backend: replace its body there (do
// not define this function in a second file). Until then it answers
//   CoreError::Store "store_from_url: object-store backend for {scheme} is
//   not available in this build"
Result<std::shared_ptr<Store>> make_object_store(const ObjectLocation& loc);

// The scheme's name as used in messages: "s3://", "gs://" or "az://".
std::string_view object_scheme_prefix(ObjectScheme scheme);

}  // namespace fenwix::store
