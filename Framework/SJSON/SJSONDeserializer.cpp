/*
 * Reads JSON bytes into plat::Value results and fails with NothingToDeserialize on nil or empty
 * input. Each synchronous entry point goes through the first run, which uses the stored scanner or
 * a stack-local one. That run hands off to the second run, which loads the bytes, scans for the
 * requested top-level kind and then detaches them. The asynchronous pair goes through runLater,
 * which queues the scan and then the completion as two successive main-thread tasks.
 */
#include "Framework/SJSON/SJSONDeserializer.h"

#include "platform/foundation/run_loop.h"

using plat::Data;
using plat::Error;
using plat::Value;

const std::shared_ptr<SJSONScanner>& SJSONDeserializer::scanner() {
  if (!scanner_) scanner_ = std::make_shared<SJSONScanner>();
  return scanner_;
}

std::optional<Value> SJSONDeserializer::run(const uint8_t* bytes, size_t length, bool isNil, Top top, Error* outError) {
  // Null Data and zero-length input both stop here, before any scanner is made or touched.
  if (isNil || length == 0) {
    if (outError) *outError = Error(kJSONDeserializerErrorDomain, kJSONDeserializerErrorCode_NothingToDeserialize);
    return std::nullopt;
  }
  // A deserializer whose scanner was never asked for scans with default
  // settings: a scanner of this call's own does, without an allocation
  // (most replies are read by a deserializer made for them alone).
  if (!scanner_) {
    SJSONScanner local;
    return run(local, bytes, length, top, outError);
  }
  return run(*scanner_, bytes, length, top, outError);
}

std::optional<Value> SJSONDeserializer::run(SJSONScanner& s, const uint8_t* bytes, size_t length, Top top,
                                            Error* outError) {
  // Loading the bytes can fail on its own; the scanner then fills outError and no scan runs.
  if (!s.setBytes(bytes, length, nullptr, outError)) return std::nullopt;
  std::optional<Value> result;
  // Top::Any takes whatever scanJSONObject finds at the top, while the other two ask for the named
  // container.
  bool ok = top == Top::Dictionary ? s.scanJSONDictionary(&result, outError)
            : top == Top::Array    ? s.scanJSONArray(&result, outError)
                                   : s.scanJSONObject(&result, outError);
  // The bytes were only borrowed for this call.
  s.SDataScanner::setData(nullptr);
  if (!ok) return std::nullopt;
  return result;
}

std::optional<Value> SJSONDeserializer::deserialize(const Data* data, Error* outError) {
  // A null pointer sets isNil and a zero length, so it fails the same way as empty data.
  return run(data ? data->data() : nullptr, data ? data->size() : 0, !data, Top::Any, outError);
}

std::optional<Value> SJSONDeserializer::deserialize(std::string_view bytes, Error* outError) {
  return run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false, Top::Any, outError);
}

std::optional<Value> SJSONDeserializer::deserializeAsDictionary(const Data* data, Error* outError) {
  return run(data ? data->data() : nullptr, data ? data->size() : 0, !data, Top::Dictionary, outError);
}

std::optional<Value> SJSONDeserializer::deserializeAsDictionary(std::string_view bytes, Error* outError) {
  return run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false, Top::Dictionary, outError);
}

std::optional<Value> SJSONDeserializer::deserializeAsArray(const Data* data, Error* outError) {
  return run(data ? data->data() : nullptr, data ? data->size() : 0, !data, Top::Array, outError);
}

std::optional<Value> SJSONDeserializer::deserializeAsArray(std::string_view bytes, Error* outError) {
  return run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false, Top::Array, outError);
}

void SJSONDeserializer::runLater(std::shared_ptr<const Data> data, Top top, CompletionBlock block) {
  // In this case the block runs synchronously, before runLater returns.
  if (!data || data->empty()) {
    Error e(kJSONDeserializerErrorDomain, kJSONDeserializerErrorCode_NothingToDeserialize);
    block(std::nullopt, &e);
    return;
  }
  // The lambda holds shared copies of the scanner and the data, so both stay alive until the scan
  // has run.
  std::shared_ptr<SJSONScanner> s = scanner();
  plat::MainThread::perform([s, data, top, block] {
    Error e;
    std::optional<Value> result;
    // Only Dictionary and Array callers reach here; any other Top would be scanned as an array.
    bool ok = s->setData(data, &e) &&
              (top == Top::Dictionary ? s->scanJSONDictionary(&result, &e) : s->scanJSONArray(&result, &e));
    // The outcome moves to a second main-thread task, so the block runs in a later turn than the
    // scan.
    plat::MainThread::perform([ok, result = std::move(result), e, block] {
      if (ok) {
        block(result, nullptr);
      } else {
        block(std::nullopt, &e);
      }
    });
  });
}

void SJSONDeserializer::deserializeAsDictionary(std::shared_ptr<const Data> data, CompletionBlock block) {
  runLater(std::move(data), Top::Dictionary, std::move(block));
}

void SJSONDeserializer::deserializeAsArray(std::shared_ptr<const Data> data, CompletionBlock block) {
  runLater(std::move(data), Top::Array, std::move(block));
}
