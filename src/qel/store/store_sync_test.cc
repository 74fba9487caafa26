#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"
#include "qel/store/store_client.h"
#include "testsupport/context_testing.h"
#include "testsupport/store_testing.h"

namespace qel {
namespace {

using base::Json;

using testsupport::bg;

using StoreSyncTest = testsupport::StoreTest;

// Bytes that Base64 and JSON must carry whole: NUL, high bytes, not UTF-8.
const std::string kSalt("\x00\xff\x10salt-bytes-16b", 16);
const std::string kNonce("\x01\x02\x03nonce\x00\xfe\xfd\xfc", 12);
const std::string kCiphertext("sealed\x00\x80\x81 bundle and its tag", 28);

// Upload, fetch, conflict, delete: the store's version rules seen through
// the client, and the exact request the client sends.
TEST_F(StoreSyncTest, RecordLifeCycle) {
  auto none = alice().SyncGet(bg, "vault");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNothingSynced));
  EXPECT_EQ(none.error().message(), "qel: nothing has been synced for this account yet");

  auto v1 = alice().SyncPut(bg, "vault", 0, kSalt, kNonce, kCiphertext);
  ASSERT_TRUE(v1.has_value()) << v1.error().message();
  EXPECT_EQ(*v1, 1);
  auto put = store().RequestsTo("/v1/sync/");
  ASSERT_EQ(put.size(), 2u);
  EXPECT_EQ(put[1]["method"], "PUT");
  EXPECT_EQ(put[1]["target"], "/v1/sync/vault");
  EXPECT_EQ(put[1]["headers"]["content-type"], "application/json");
  EXPECT_EQ(put[1]["body"],
            fmt::format(R"({{"salt":"{}","nonce":"{}","ciphertext":"{}","base_version":0}})", base::Base64Encode(kSalt),
                        base::Base64Encode(kNonce), base::Base64Encode(kCiphertext)));

  auto rec = alice().SyncGet(bg, "vault");
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->Version, 1);
  EXPECT_EQ(rec->Salt, base::Base64Encode(kSalt));
  EXPECT_EQ(rec->Sealed.Salt, kSalt);
  EXPECT_EQ(rec->Sealed.Nonce, kNonce);
  EXPECT_EQ(rec->Sealed.Ciphertext, kCiphertext);
  EXPECT_FALSE(rec->UpdatedAt.empty());

  // An upload built on an older version is a conflict; the record stays.
  auto stale = alice().SyncPut(bg, "vault", 0, "x", "y", "z");
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(ErrSyncConflict));
  EXPECT_EQ(stale.error().message(), "qel: the synced copy changed on another device");
  auto v2 = alice().SyncPut(bg, "vault", 1, "x", "y", "z");
  ASSERT_TRUE(v2.has_value()) << v2.error().message();
  EXPECT_EQ(*v2, 2);

  ASSERT_TRUE(alice().SyncDelete(bg, "vault").has_value());
  auto del = store().RequestsTo("/v1/sync/").back();
  EXPECT_EQ(del["method"], "DELETE");
  EXPECT_EQ(del["body"], "");
  auto again = alice().SyncDelete(bg, "vault");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrNotFound));
  EXPECT_TRUE(alice().SyncGet(bg, "vault").error().Is(ErrNothingSynced));
}

// A copy is uploaded only if every device can read it back: the record's
// reply is read to at most MaxJSONReplyBytes. One that would pass it is
// refused before anything is sent, and the copy on the store stays.
TEST_F(StoreSyncTest, ACopyNoDeviceCouldReadBackIsNotUploaded) {
  ASSERT_TRUE(alice().SyncPut(bg, "vault", 0, kSalt, kNonce, kCiphertext).has_value());
  // The body's bytes besides the ciphertext's Base64.
  const size_t fixed = base::Marshal(base::OrderedJson{{"salt", base::Base64Encode(kSalt)},
                                                       {"nonce", base::Base64Encode(kNonce)},
                                                       {"ciphertext", ""},
                                                       {"base_version", 1}})
                           .size();
  // Ciphertext lengths whose Base64 brings the body to `body` bytes.
  auto cipherFor = [&](size_t body) { return std::string((body - fixed) / 4 * 3, '\x5a'); };

  const std::string over = cipherFor(MaxJSONReplyBytes - 1000);
  auto big = alice().SyncPut(bg, "vault", 1, kSalt, kNonce, over);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(),
            fmt::format("qel: the sealed copy would take {} bytes on the store, past the {} a device can read back; "
                        "nothing was uploaded",
                        fixed + base::Base64Encode(over).size(), MaxJSONReplyBytes - 1024));
  auto puts = store().RequestsTo("/v1/sync/");
  EXPECT_EQ(std::count_if(puts.begin(), puts.end(), [](const Json& r) { return r["method"] == "PUT"; }), 1);
  auto kept = alice().SyncGet(bg, "vault");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->Version, 1);
  EXPECT_EQ(kept->Sealed.Ciphertext, kCiphertext);

  // The largest copy allowed is stored and read back whole.
  const std::string largest = cipherFor(MaxJSONReplyBytes - 1024);
  auto v2 = alice().SyncPut(bg, "vault", 1, kSalt, kNonce, largest);
  ASSERT_TRUE(v2.has_value()) << v2.error().message();
  auto back = alice().SyncGet(bg, "vault");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Version, 2);
  EXPECT_EQ(back->Sealed.Ciphertext, largest);
}

TEST_F(StoreSyncTest, NamesAreOnePathSegmentAndATokenIsRequired) {
  ASSERT_TRUE(alice().SyncPut(bg, "a/b c", 0, "s", "n", "c").has_value());
  EXPECT_EQ(store().RequestsTo("/v1/sync/").back()["target"], "/v1/sync/a%2Fb%20c");
  ASSERT_TRUE(alice().SyncGet(bg, "a/b c").has_value());
  EXPECT_TRUE(alice().SyncGet(bg, "a").error().Is(ErrNothingSynced));

  store().Reset();
  Client anon = anonymous();
  for (auto err : {anon.SyncGet(bg, "vault").error(), anon.SyncPut(bg, "vault", 0, "s", "n", "c").error(),
                   anon.SyncDelete(bg, "vault").error()})
    EXPECT_TRUE(err.Is(ErrNotSignedIn)) << err.message();
  EXPECT_TRUE(store().Requests().empty());
}

// Replies of other shapes: each call gives the error the run can act on.
TEST_F(StoreSyncTest, ReplyTable) {
  struct Case {
    std::string method;
    int status;
    Json body;
    std::string wantError;  // "" for success
    bool wantConflict;
  };
  std::vector<Case> cases = {
      // A 409 without an error text is not taken for a conflict.
      {"PUT", 409, "", "qel: /v1/sync/vault returned 409: ", false},
      {"PUT", 409, {{"error", "stale"}}, "qel: the synced copy changed on another device", true},
      {"PUT", 500, {{"error", "disk full"}}, "qel: /v1/sync/vault returned 500: disk full", false},
      {"PUT", 401, "", ErrServerRefused.message(), false},
      // A blank upload reply is version 0.
      {"PUT", 200, "", "", false},
      {"PUT", 200, {{"version", "7"}}, "qel: decode /v1/sync/vault response: ", false},
      {"GET",
       200,
       {{"version", 3}, {"salt", "c2FsdA"}, {"nonce", ""}, {"ciphertext", ""}},
       "qel: decode /v1/sync/vault response: salt: ",
       false},
      {"GET",
       200,
       {{"version", 3}, {"salt", ""}, {"nonce", "bm9uY2U=\n"}, {"ciphertext", ""}},
       "qel: decode /v1/sync/vault response: nonce: ",
       false},
      {"GET", 500, {{"error", "down"}}, "qel: /v1/sync/vault returned 500: down", false},
      {"DELETE", 500, "", "qel: /v1/sync/vault returned 500: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + c.body.dump());
    store().Reset();
    store().AddUser("tok-alice", "alice@example.com", "alice");
    store().Fixture({{"method", c.method}, {"path", "/v1/sync/vault"}, {"status", c.status}, {"body", c.body}});
    base::Error err;
    if (c.method == "PUT") {
      auto v = alice().SyncPut(bg, "vault", 4, "s", "n", "c");
      if (v)
        EXPECT_EQ(*v, 0);
      else
        err = v.error();
    } else if (c.method == "GET") {
      auto r = alice().SyncGet(bg, "vault");
      if (!r) err = r.error();
    } else {
      auto s = alice().SyncDelete(bg, "vault");
      if (!s) err = s.error();
    }
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::HasPrefix(err.message(), c.wantError)) << err.message();
    EXPECT_EQ(err.Is(ErrSyncConflict), c.wantConflict);
  }
}

}  // namespace
}  // namespace qel
