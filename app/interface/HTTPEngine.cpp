/*
 * Builds and runs the service's HTTP calls synchronously. Each public method assembles a URL,
 * header fields and a body, runs one QVHTTPRequest through perform, and turns the Reply into its
 * Ret type with readReply, which records the status and then parses the body as a success or an
 * error. OAuth and account calls are form POSTs to their hosts. File-API calls go to the file host
 * with fields signed by getAuth over method, date, mount and target. Upload-server calls use the
 * server URL that addfile returns and the session that sendinit opens, and status 0 throughout
 * means no HTTP response arrived.
 */
#include "app/interface/HTTPEngine.h"

#include "Framework/Staticclass/NSDataExpand.h"
#include "Framework/Staticclass/NSStringExpand.h"
#include "app/core/Util.h"
#include "app/interface/APIHosts.h"
#include "app/interface/QVHTTPRequest.h"
#include "platform/foundation/format.h"
#include "platform/foundation/notification_center.h"

namespace {

// Result of one exchange. When no response arrived, body and response are empty and status stays
// 0, which every caller passes on unchanged.
struct Reply {
  std::optional<plat::Data> body;
  std::optional<plat::HTTPURLResponse> response;
  int64_t status = 0;
};

// The request fills r.response through the pointer, so the status can only be read after the call.
// A failed connection or timeout leaves it at 0.
Reply perform(QVHTTPRequest& request) {
  Reply r;
  r.body = request.connectNetSyncWithResponse(&r.response);
  r.status = r.response ? r.response->statusCode() : 0;
  return r;
}

Reply perform(const std::string& url, const std::string& method, std::optional<plat::HeaderFields> header,
              std::optional<plat::Data> body) {
  QVHTTPRequest request(url, method, std::move(header), std::move(body));
  return perform(request);
}

// Overload for a body shared with the caller, used by the sendpiece variant that takes a shared
// buffer, so the piece is handed to the request by pointer.
Reply perform(const std::string& url, const std::string& method, std::optional<plat::HeaderFields> header,
              std::shared_ptr<const plat::Data> body) {
  QVHTTPRequest request(url, method, std::move(header), std::move(body));
  return perform(request);
}

// Only exactly 200 goes to the success parser; every other code, 0 included, goes to the error
// parser. ret is taken by value so callers can preset fields such as bSendMsg or jsonUserInfo
// before parsing.
template <class R>
R readReply(const Reply& reply, R ret = R()) {
  ret.status = reply.status;
  if (ret.status == 200) ret.setValueWithData(reply.body);
  else ret.setValueWithErrorData(reply.body);
  return ret;
}

plat::Data utf8(const std::string& text) { return plat::Data(text.begin(), text.end()); }

std::string bodyText(const std::optional<plat::Data>& body) {
  return body ? std::string(body->begin(), body->end()) : std::string();
}

// Util decides whether the host gets http or https; the tests switch this with setBHttps per
// parameter.
std::string withScheme(const std::string& host) { return Util::getDealWithHttpsOrHttpUrl(host); }

// A form POST to the OAuth endpoint or the account API: no fields but the
// body's length, every value inserted as it is.
Reply postForm(const std::string& host, const char* path, const std::string& form) {
  // path is a format whose %@ takes the host with its scheme, e.g. "%@/oauth/token" becomes
  // "<scheme>://<oauth host>/oauth/token".
  return perform(plat::format(path, withScheme(host)), "POST", std::nullopt, utf8(form));
}

// The signed fields of a file-API request over one date text.
plat::HeaderFields signedFields(const std::string& method, const std::string& token, int64_t mountid,
                                const std::string& target) {
  // One date text goes into both the date field and the signature, so the server can recompute the
  // signature from what it receives. Reading the date twice could make the two differ.
  std::string date = Util::getDate();
  std::string auth = HTTPEngine::getAuth(method, date, mountid, target);
  // Authorization is the token, a colon, then the base64 MAC from getAuth. The tests expect 28
  // characters after the colon.
  return {{"x-qv-mount", plat::format("%ld", static_cast<long>(mountid))},
          {"date", date},
          {"Authorization", plat::format("%@:%@", token, auth)}};
}

Reply fileRequest(const std::string& method, const std::string& token, int64_t mountid, const std::string& target,
                  const plat::HeaderFields& extra, std::optional<plat::Data> body = std::nullopt) {
  plat::HeaderFields fields = signedFields(method, token, mountid, target);
  // Extra fields are appended after the signed ones. Only method, date, mount and target enter the
  // signature, so the extras are not covered by it.
  fields.insert(fields.end(), extra.begin(), extra.end());
  return perform(withScheme(APIHosts::file()) + target, method, std::move(fields), std::move(body));
}

// Decimal text of a 64-bit value for header fields, e.g. 50000 gives "50000".
std::string ld(int64_t v) { return plat::format("%ld", static_cast<long>(v)); }

const plat::HeaderFields kMachine = {{"x-qv-machine", "mac"}};

}  // namespace

// ---- Shared pieces ----

std::string HTTPEngine::getPath(const std::string& webpath) { return NSStringExpand::escapedCloudPath(webpath); }

// Signs the lower-cased method, the date and the mount, each ended by a newline, then the target
// if one is given. E.g. "PUT", date D, mount 7 and "/a" give "put\nD\n7\n/a", which is HMAC-SHA1'd
// with the client secret and base64-encoded. An encoding failure yields empty text.
std::string HTTPEngine::getAuth(const std::string& method, const std::string& date, int64_t mountId,
                                const std::optional<std::string>& url) {
  std::string lower = method;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string text = plat::format("%@\n%@\n%ld\n", lower, date, static_cast<long>(mountId));
  if (url) text += *url;
  plat::Data mac = NSStringExpand::hmac_sha1(text, kClientSecret);
  return NSDataExpand::base64Encoded(NSDataExpand::Bytes(mac.data(), mac.size())).value_or("");
}

// ---- OAuth sign-in ----

RetToken HTTPEngine::login(const std::string& username, const std::string& password, const std::string& info,
                           const std::string& device) {
  // Password grant at the token endpoint. The tokens are parsed only on a 200, so any other reply
  // leaves accessToken empty.
  return readReply<RetToken>(postForm(
      APIHosts::oauth(), "%@/oauth/token",
      plat::format("grant_type=password&username=%@&password=%@&info=%@&device=%@&client_id=%@&client_secret=%@",
                   username, password, info, device, kClientId, kClientSecret)));
}

// Exchanges a key that was bound to an account elsewhere for tokens at check_oauth. In the tests
// an unbound key gets 400 with "invalid_grant".
RetToken HTTPEngine::weblogin(const std::string& key, const std::string& info, const std::string& device) {
  return readReply<RetToken>(
      postForm(APIHosts::oauth(), "%@/check_oauth",
               plat::format("key=%@&info=%@&device=%@&client_id=%@&client_secret=%@", key, info, device, kClientId,
                            kClientSecret)));
}

// Refresh grant at the same endpoint as login; it differs only in grant_type and in sending the
// refresh token instead of name and password.
RetToken HTTPEngine::refreshtoken(const std::string& refreshToken, const std::string& info,
                                  const std::string& device) {
  return readReply<RetToken>(postForm(
      APIHosts::oauth(), "%@/oauth/token",
      plat::format("grant_type=refresh_token&refresh_token=%@&info=%@&device=%@&client_id=%@&client_secret=%@",
                   refreshToken, info, device, kClientId, kClientSecret)));
}

// ---- Account API ----

RetUserInfo HTTPEngine::userinfo(const std::string& token) {
  Reply reply = postForm(APIHosts::account(), "%@/get_myinfo", plat::format("token=%@", token));
  RetUserInfo ret;
  // The raw JSON is kept only on success, so a failed call leaves jsonUserInfo empty.
  if (reply.status == 200) ret.jsonUserInfo = bodyText(reply.body);
  return readReply(reply, std::move(ret));
}

RetUpdateMsg HTTPEngine::userUpdateMsg(const std::string& token, int64_t dateline) {
  Reply reply = postForm(APIHosts::account(), "%@/client_updates",
                         plat::format("token=%@&dateline=%ld", token, static_cast<long>(dateline)));
  RetUpdateMsg ret;
  // The response's Date header is taken whenever a response arrived, whatever its status. The test
  // with a 503 expects servertime to be set.
  if (reply.response) ret.servertime = reply.response->headerFieldValue("Date");
  return readReply(reply, std::move(ret));
}

RequestRet HTTPEngine::save_file(const std::string& token, int64_t cmd, int64_t mountid, const std::string& webpath,
                                 const std::string& expires, const std::string& signature) {
  Reply reply = postForm(APIHosts::account(), "%@/save_file",
                         plat::format("token=%@&act=%ld&mount_id=%ld&fullpath=%@&expires=%@&sign=%@", token,
                                      static_cast<long>(cmd), static_cast<long>(mountid), webpath, expires,
                                      signature));
  // Only the status is returned; the reply body is never read.
  RequestRet ret;
  ret.status = reply.status;
  return ret;
}

// ---- File API ----

RetReget HTTPEngine::reget(const std::string& token, const std::string& webpath, int64_t mountid) {
  // A GET whose target is the escaped path, with the machine field appended.
  return readReply<RetReget>(fileRequest("GET", token, mountid, getPath(webpath), kMachine));
}

RetAddFile HTTPEngine::addfile(const std::string& token, const std::string& webpath, int64_t mountid,
                               const std::optional<std::string>& filehash, int64_t filesize, int64_t version) {
  // Without a hash no request goes out and the local code 10061 is returned. An empty string is
  // still a hash: folders are created with "" and a path ending in "/".
  if (!filehash) {
    RetAddFile ret;
    ret.status = 10061;
    return ret;
  }
  plat::HeaderFields extra = {{"x-qv-filehash", *filehash}, {"x-qv-filesize", ld(filesize)}, {"x-qv-machine", "mac"}};
  // The version field is sent only when version is above 0, for a new version of an existing file;
  // e.g. 3 sends "x-qv-version: 3" and 0 sends nothing.
  if (version > 0) extra.emplace_back("x-qv-version", ld(version));
  return readReply<RetAddFile>(fileRequest("PUT", token, mountid, getPath(webpath), extra));
}

RetDelFile HTTPEngine::delfile(const std::string& token, const std::string& webpath, int64_t mountid) {
  return readReply<RetDelFile>(fileRequest("DELETE", token, mountid, getPath(webpath), kMachine));
}

RetRename HTTPEngine::renamefile(const std::string& token, const std::string& webpath, int64_t mountid,
                                 const std::string& newname) {
  // The field carries what toUtf8 makes of the new name. The tests show "x%20y z+" arriving as
  // "x%20y%20z+" and the file then named "x y z+".
  plat::HeaderFields extra = {{"x-qv-newname", NSStringExpand::toUtf8(newname)}, {"x-qv-machine", "mac"}};
  return readReply<RetRename>(fileRequest("RENAME", token, mountid, getPath(webpath), extra));
}

RetMoveFile HTTPEngine::movefile(const std::string& token, const std::string& webpath, int64_t mountid,
                                 const std::string& newparent) {
  // The target mount is the source's own mount. The new parent is URL-encoded as a whole, slashes
  // included, so "a/b c" goes out as "a%2Fb%20c".
  plat::HeaderFields extra = {{"x-qv-target-mount", ld(mountid)},
                              {"x-qv-target-path", NSStringExpand::urlEncoded(newparent)},
                              {"x-qv-machine", "mac"}};
  return readReply<RetMoveFile>(fileRequest("MOVE", token, mountid, getPath(webpath), extra));
}

RetCompare HTTPEngine::compare(const std::string& token, const std::string& webpath, const std::string& changekey,
                               int64_t mountid, int64_t version, int64_t dateline) {
  // Callers pass roots with a leading slash, which the escaped path doubles:
  // only that doubled slash goes. An empty path is the root "/", and the
  // signature covers the target exactly as it goes on the wire.
  std::string target = getPath(webpath);
  // Trace: "/" escapes to "//" and becomes "/", while "/team/" stays "/team/" because it does not
  // start with two slashes.
  if (target.rfind("//", 0) == 0) target.erase(0, 1);
  if (!changekey.empty()) {
    // The escaped key becomes part of the target and therefore of the signature; e.g. "a b+c&d=e"
    // goes out as "/?sc=a%20b+c&d=e".
    target = plat::format("%@?sc=%@", target, NSStringExpand::stringByAddingPercentEscapes(changekey));
  }
  // compare sends version and dateline but no machine field, unlike the other file verbs.
  plat::HeaderFields extra = {{"x-qv-version", ld(version)}, {"x-qv-dateline", ld(dateline)}};
  return readReply<RetCompare>(fileRequest("COMPARE", token, mountid, target, extra));
}

RequestRet HTTPEngine::addorgshare(const std::string& token, const std::string& webpath, int64_t mountid,
                                   const std::string& mail) {
  // The body names the address with "|2" appended; status, error and message come from the reply.
  return readReply<RequestRet>(
      fileRequest("ORG_SHARE", token, mountid, getPath(webpath), {}, utf8(plat::format("local=0&email=%@|2", mail))));
}

bool HTTPEngine::addfavorite(const std::string& token, const std::string& webpath, int64_t mountid) {
  // Only a 200 counts as success; the reply body is not read.
  return fileRequest("FAVORITES_ADD", token, mountid, getPath(webpath), {}).status == 200;
}

RetFileList HTTPEngine::getfilelist(const std::string& token, const std::string& webpath, int64_t mountid,
                                    bool bSendMsg) {
  // Asks for one page of up to 50000 entries from the start, with an empty order field.
  plat::HeaderFields extra = {{"x-qv-dir", plat::format("%d", 1)},
                              {"x-qv-start", plat::format("%d", 0)},
                              {"x-qv-size", plat::format("%d", 50000)},
                              {"x-qv-order", ""}};
  RetFileList ret;
  // Set before readReply so the parser sees it. The tests show a listing notification only when it
  // is true and the listing succeeded.
  ret.bSendMsg = bSendMsg;
  return readReply(fileRequest("LIST", token, mountid, getPath(webpath), extra), std::move(ret));
}

// ---- Upload servers ----

namespace {

plat::HeaderFields sessionField(const std::string& session) { return {{"x-qv-upload-session", session}}; }

// CRC-32 of the bytes as unsigned decimal text.
std::string crcText(const plat::Data& data) {
  return plat::format("%u", static_cast<unsigned>(NSDataExpand::crc32(NSDataExpand::Bytes(data.data(), data.size()))));
}

}  // namespace

RetUploadInit HTTPEngine::sendinit(const std::string& server, const std::string& token, const std::string& fileName,
                                   const std::string& pathHash, const std::string& fileHash, int64_t fileSize) {
  plat::HeaderFields fields = {{"x-qv-upload-filename", NSStringExpand::stringByAddingPercentEscapes(fileName)},
                               {"x-qv-upload-pathhash", pathHash},
                               {"x-qv-upload-filehash", fileHash},
                               {"x-qv-upload-filesize", ld(fileSize)},
                               {"x-qv-token", token}};
  // Upload servers get no file-API signature: the token travels in its own field, and the file
  // name is percent-escaped.
  return readReply<RetUploadInit>(perform(server + "/upload_init", "PUT", std::move(fields), std::nullopt));
}

RetUploadCheckSum HTTPEngine::senddownloadchecksum(const std::string& server, const std::string& session) {
  Reply reply = perform(server + "/download_checksum", "PUT", sessionField(session), std::nullopt);
  RetUploadCheckSum ret;
  ret.status = reply.status;
  // The checksum is the raw body, kept only on a 200 that has a body.
  if (ret.status == 200 && reply.body) ret.checksum = *reply.body;
  return ret;
}

RequestRet HTTPEngine::senduploadchecksum(const std::string& server, const std::string& session,
                                          const plat::Data& data) {
  plat::HeaderFields fields = sessionField(session);
  fields.emplace_back("x-qv-upload-crc", crcText(data));
  RequestRet ret;
  // Sends the data together with its CRC; only the status is kept.
  ret.status = perform(server + "/upload_checksum_result", "PUT", std::move(fields), data).status;
  return ret;
}

RetUploadReq HTTPEngine::sendreq(const std::string& server, const std::string& session) {
  Reply reply = perform(server + "/upload_req", "GET", sessionField(session), std::nullopt);
  RetUploadReq ret;
  ret.status = reply.status;
  // The resume offset is parsed only on 200. sendPieces in the fixture continues from it.
  if (ret.status == 200) ret.setOffsetWithData(reply.body);
  return ret;
}

RetUploadPiece HTTPEngine::sendpiece(const std::string& server, const std::string& session, int64_t start,
                                     int64_t end, const plat::Data& postData) {
  plat::HeaderFields fields = sessionField(session);
  // The range is inclusive: a 10-byte piece at offset 10 sends "10-19". Content-Length is set from
  // the data size.
  fields.emplace_back("x-qv-upload-range", plat::format("%ld-%ld", static_cast<long>(start), static_cast<long>(end)));
  fields.emplace_back("Content-Length", plat::format("%ld", static_cast<long>(postData.size())));
  fields.emplace_back("x-qv-upload-crc", crcText(postData));
  return readReply<RetUploadPiece>(perform(server + "/upload_part", "PUT", std::move(fields), postData));
}

RetUploadPiece HTTPEngine::sendpiece(const std::string& server, const std::string& session, int64_t start,
                                     int64_t end, std::shared_ptr<const plat::Data> postData, uint32_t crc) {
  // A null buffer is sent with length 0. This overload takes the CRC from the caller instead of
  // computing it.
  const size_t size = postData ? postData->size() : 0;
  plat::HeaderFields fields = sessionField(session);
  fields.emplace_back("x-qv-upload-range", plat::format("%ld-%ld", static_cast<long>(start), static_cast<long>(end)));
  fields.emplace_back("Content-Length", plat::format("%ld", static_cast<long>(size)));
  fields.emplace_back("x-qv-upload-crc", plat::format("%u", static_cast<unsigned>(crc)));
  return readReply<RetUploadPiece>(perform(server + "/upload_part", "PUT", std::move(fields), std::move(postData)));
}

RequestRet HTTPEngine::sendfinish(const std::string& server, const std::string& session, int64_t filesize) {
  plat::HeaderFields fields = sessionField(session);
  fields.emplace_back("x-qv-upload-filesize", ld(filesize));
  RequestRet ret;
  // Reports the total size with the session; only the status is kept.
  ret.status = perform(server + "/upload_finish", "POST", std::move(fields), std::nullopt).status;
  return ret;
}

RequestRet HTTPEngine::sendabort(const std::string& server, const std::string& session) {
  RequestRet ret;
  // After an abort the session is gone, and the tests see sendreq fail on it.
  ret.status = perform(server + "/upload_abort", "POST", sessionField(session), std::nullopt).status;
  return ret;
}
