/*
 * Fills reply objects from server response bodies. Each reply type's setValueWithJson reads its
 * fields through the RetRead helpers, which give 0, false, empty text or an empty array for a
 * missing, null or non-dictionary source, so a partial or absent reply still overwrites every
 * field with a default. setValueWithData parses a success body and hands it to setValueWithJson,
 * while setValueWithErrorData reads an error body. RetFileList can post its parsed list as a
 * notification, and RetUploadReq reads a bare decimal offset instead of JSON.
 */
#include "app/interface/RequestRet.h"

#include <cstdlib>

#include "Framework/JSONDecoder/JSONDecoder.h"
#include "Framework/SJSON/SJSONDeserializer.h"
#include "Framework/SJSON/SJSONSerializer.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/text_codec.h"

namespace {

// Returns null for a null or non-dictionary source, an absent key, or an explicit JSON null, so
// every reader below treats null exactly like absence.
const plat::Value* member(const plat::Value* json, const char* key) {
  if (json == nullptr || !json->isDictionary()) return nullptr;
  const plat::Value* v = json->dictionary().find(key);
  if (v == nullptr || v->isNull()) return nullptr;
  return v;
}

// The error body as JSON, or nothing when it is missing or not UTF-8.
std::optional<plat::Value> errorJson(const std::optional<plat::Data>& body, bool* read) {
  *read = false;
  // Leaves read false only when there is no body or it is not UTF-8; callers then skip setting any
  // error fields.
  if (!body) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  if (!plat::isValidUTF8(text)) return std::nullopt;
  *read = true;
  // Read is already true here, so a body that is UTF-8 but fails to parse still makes callers
  // overwrite their error fields with defaults.
  return JDDeserializing::objectFromJSONString(text);
}

}  // namespace

namespace RetRead {

int64_t integer(const plat::Value* json, const char* key) {
  const plat::Value* v = member(json, key);
  // Reads through intValue, while integer64 reads longLongValue; sizes, timestamps and versions
  // below use integer64.
  return v ? static_cast<int64_t>(v->intValue()) : 0;
}

int64_t integer64(const plat::Value* json, const char* key) {
  const plat::Value* v = member(json, key);
  return v ? v->longLongValue() : 0;
}

bool boolean(const plat::Value* json, const char* key) {
  const plat::Value* v = member(json, key);
  return v ? v->boolValue() : false;
}

std::optional<std::string> optionalText(const plat::Value* json, const char* key) {
  const plat::Value* v = member(json, key);
  if (v == nullptr) return std::nullopt;
  // A non-string value comes back as its description text, so a numeric field still yields text
  // rather than nothing.
  return v->isString() ? v->string() : v->description();
}

std::string text(const plat::Value* json, const char* key) { return optionalText(json, key).value_or(""); }

const plat::Array& arrayRef(const plat::Value* json, const char* key) {
  // The static empty array keeps the returned reference valid when the key is missing or holds a
  // non-array.
  static const plat::Array kEmpty;
  const plat::Value* v = member(json, key);
  return v && v->isArray() ? v->array() : kEmpty;
}

plat::Array array(const plat::Value* json, const char* key) { return arrayRef(json, key); }

}  // namespace RetRead

using namespace RetRead;

void RequestRet::setValueWithData(const std::optional<plat::Data>& body) {
  if (!body) return;
  // A failed parse still calls setValueWithJson with null, resetting fields to defaults, but a
  // body that parses to JSON null leaves every field untouched.
  auto parsed = SJSONDeserializer::deserializer()->deserialize(&*body, nullptr);
  if (parsed && parsed->isNull()) return;
  setValueWithJson(parsed ? &*parsed : nullptr);
}

void RequestRet::setValueWithErrorData(const std::optional<plat::Data>& body) {
  bool read = false;
  auto json = errorJson(body, &read);
  // With a readable body, a missing error_msg or error_code still sets errormsg to empty and error
  // to 0.
  if (!read) return;
  const plat::Value* j = json ? &*json : nullptr;
  errormsg = text(j, "error_msg");
  error = integer(j, "error_code");
}

// The base reply has no fields of its own; each subclass overrides this to read its keys.
void RequestRet::setValueWithJson(const plat::Value*) {}

void RetToken::setValueWithJson(const plat::Value* json) {
  expires = integer(json, "expires_in");
  accessToken = text(json, "access_token");
  refreshToken = text(json, "refresh_token");
}

void RetToken::setValueWithErrorData(const std::optional<plat::Data>& body) {
  bool read = false;
  auto json = errorJson(body, &read);
  if (!read) return;
  // Unlike the base, the code is taken from the error string: invalid_request gives 0, the five
  // credential failures give 1, and any other string leaves error as it was; a missing key leaves
  // errormsg empty and returns.
  errormsg = optionalText(json ? &*json : nullptr, "error");
  if (!errormsg) return;
  const std::string& e = *errormsg;
  if (e == "invalid_request") {
    error = 0;
  } else if (e == "invalid_client" || e == "invalid_grant" || e == "invalid_token" || e == "unauthorized_client" ||
             e == "access_denied") {
    error = 1;
  }
}

void RetUserInfo::setValueWithJson(const plat::Value* json) {
  orgid = integer(json, "org_id");
  orgname = text(json, "org_name");
  orgusername = text(json, "org_username");
  orgsize = integer64(json, "org_size");
  userid = integer(json, "id");
  username = text(json, "username");
  usermail = text(json, "email");
  userphoto = text(json, "photourl");
  usersize = integer64(json, "size");
  mountid = integer(json, "mount_id");
  mountsize = integer64(json, "capacity");
}

void UpdateMsgItem::setValueWithJson(const plat::Value* json) {
  type = integer(json, "type");
  dateline = integer64(json, "dateline");
  memberName = text(json, "member_name");
  renderText = text(json, "render_text");
}

void RetUpdateMsg::setValueWithJson(const plat::Value* json) {
  itemUpatelist = items<UpdateMsgItem>(json, "updates");
  // The pages read the list itself, not the reply around it.
  jsonUpdateMsg.clear();
  // operator[] is used only after both the dictionary and its array are confirmed; if serializing
  // fails, jsonUpdateMsg stays empty.
  if (json && json->isDictionary() && (*json)["updates"].isArray()) {
    if (auto text = SJSONSerializer::serializer()->serializeObject((*json)["updates"])) {
      jsonUpdateMsg.assign(text->begin(), text->end());
    }
  }
  dateline = integer64(json, "dateline");
  updateCount = integer(json, "update_count");
}

void RetReget::setValueWithJson(const plat::Value* json) {
  hash = text(json, "hash");
  dir = boolean(json, "dir");
  fullpath = text(json, "fullpath");
  filename = text(json, "filename");
  ext = text(json, "ext");
  filehash = text(json, "filehash");
  filesize = static_cast<uint64_t>(integer64(json, "filesize"));
  version = integer64(json, "version");
  cmd = integer(json, "cmd");
  last_member_id = integer(json, "last_member_id");
  last_member_name = text(json, "last_member_name");
  last_member_machine = text(json, "last_member_machine");
  nosync = integer(json, "nosync");
  lock = integer(json, "lock");
  vcount = integer(json, "vcount");
  share = integer(json, "share");
  publish = integer(json, "publish");
  discuss = integer(json, "discuss");
  uri = text(json, "uri");
  localserver = array(json, "uri_local_server");
  local = integer(json, "local");
}

void RetAddFile::setValueWithJson(const plat::Value* json) {
  state = integer(json, "state");
  pathhash = text(json, "hash");
  version = integer64(json, "version");
  server = text(json, "server");
  localserver = array(json, "local_server");
}

void RetVersion::setValueWithJson(const plat::Value* json) { version = integer64(json, "version"); }

void CompareItem::setValueWithJson(const plat::Value* json) {
  pathhash = text(json, "hash");
  webpath = text(json, "fullpath");
  filehash = text(json, "filehash");
  filesize = integer64(json, "filesize");
  cmd = integer(json, "cmd");
  version = integer64(json, "version");
  lastmemberid = integer(json, "last_member_id");
  lastmembername = text(json, "last_member_name");
  dateline = integer64(json, "dateline");
  lock = integer(json, "lock");
  // An absent or null nosync gives -1, keeping it apart from an explicit 0.
  nosync = member(json, "nosync") ? integer(json, "nosync") : -1;
  local = integer(json, "local");
  share = integer(json, "share");
  org = integer(json, "org_share");
}

void RetCompare::setValueWithJson(const plat::Value* json) {
  version = integer64(json, "version");
  dateline = integer64(json, "dateline");
  changekey = text(json, "sc");
  itemlist = items<CompareItem>(json, "list");
}

void FileListItem::setValueWithJson(const plat::Value* json) {
  // Reads every CompareItem field first, then the two that only file listings carry.
  CompareItem::setValueWithJson(json);
  filename = text(json, "filename");
  dir = integer(json, "dir");
}

void RetFileList::setValueWithJson(const plat::Value* json) {
  itemlist = items<FileListItem>(json, "list");
  // Posted after itemlist is assigned, so observers receive the finished list as the last
  // argument.
  if (bSendMsg) plat::NotificationCenter::defaultCenter().post(kFileListNotification, {}, {}, itemlist);
}

void RetUploadInit::setValueWithJson(const plat::Value* json) {
  session = text(json, "session");
  piecelen = integer(json, "piecelen");
}

void RetUploadReq::setOffsetWithData(const std::optional<plat::Data>& body) {
  if (!body) return;
  std::string_view t(reinterpret_cast<const char*>(body->data()), body->size());
  if (!plat::isValidUTF8(t)) return;
  // Leading blanks and a sign, then the decimal digits, as a text's integer
  // value reads them; anything else is 0.
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  int64_t v = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    // Stops before v * 10 + digit would pass INT64_MAX, returning with offset unchanged.
    if (v > (INT64_MAX - (t[i] - '0')) / 10) return;  // beyond any file: no offset
    v = v * 10 + (t[i] - '0');
  }
  // Parsing stops at the first non-digit: " 123abc" gives 123, "abc" gives 0 because no digit is
  // read, and "-42" gives 0 because negative values are clamped.
  offset = negative ? 0 : v;
}

void RetUploadPiece::setValueWithJson(const plat::Value* json) {
  expect = integer(json, "expect");
  error = integer(json, "error_code");
  // Error fields come from the success JSON here, so a missing error_code resets error to 0 and a
  // missing error_msg leaves errormsg empty.
  errormsg = optionalText(json, "error_msg");
}
