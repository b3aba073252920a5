// HCInputStream: the body a request hands to its stream, wrapping a file or
// a buffer, so that under the class-wide bandwidth limit the body is read in
// pieces no larger than the limit allows and every byte read is counted
// against it. Read on the stream's thread, inside the stream's own work:
// the throttling wait it asks of its request is therefore performed on the
// request's run loop afterwards, never in line. Every other operation of an
// input stream passes straight to the wrapped stream, and stream() gives the
// wrapped stream itself for what a source of its kind has beyond them.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/net/http_read_stream.h"

class HCHTTPRequest;

class HCInputStream : public plat::BodySource {
public:
  // Null when the file can't be opened.
  static std::unique_ptr<HCInputStream> inputStreamWithFileAtPath(const std::string& path,
                                                                  const std::shared_ptr<HCHTTPRequest>& request);
  static std::unique_ptr<HCInputStream> inputStreamWithData(plat::Data data,
                                                            const std::shared_ptr<HCHTTPRequest>& request);
  // Any body source, wrapped the same way.
  HCInputStream(std::unique_ptr<plat::BodySource> stream, std::weak_ptr<HCHTTPRequest> request);

  long read(uint8_t* buffer, size_t maxLength) override;
  std::optional<uint64_t> length() const override { return _stream->length(); }
  plat::BodySource& stream() const { return *_stream; }

  void open() override { _stream->open(); }
  void close() override { _stream->close(); }
  plat::BodyStreamStatus streamStatus() const override { return _stream->streamStatus(); }
  std::optional<plat::Error> streamError() const override { return _stream->streamError(); }
  plat::Value propertyForKey(const std::string& key) const override { return _stream->propertyForKey(key); }
  bool setProperty(const plat::Value& value, const std::string& key) override {
    return _stream->setProperty(value, key);
  }
  plat::BodySourceDelegate* delegate() const override { return _stream->delegate(); }
  void setDelegate(plat::BodySourceDelegate* delegate) override { _stream->setDelegate(delegate); }
  void scheduleInRunLoop(const std::shared_ptr<plat::RunLoop>& loop, const std::string& mode) override {
    _stream->scheduleInRunLoop(loop, mode);
  }
  void removeFromRunLoop(const std::shared_ptr<plat::RunLoop>& loop, const std::string& mode) override {
    _stream->removeFromRunLoop(loop, mode);
  }
  bool isScheduledIn(const std::shared_ptr<plat::RunLoop>& loop, const std::string& mode) const override {
    return _stream->isScheduledIn(loop, mode);
  }

private:
  std::unique_ptr<plat::BodySource> _stream;
  std::weak_ptr<HCHTTPRequest> _request;
};
