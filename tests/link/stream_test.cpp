// Stream framework: reads with push-back, records and C strings, writes,
// flush, and the file streams.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "common/aStream.h"
#include "tests/support/temp_dir.h"

namespace {

// A stream kind driven by a script: each item is a byte, or one of the
// markers below; after the script it reports the end of input.
constexpr int kNotReady = -1;
// The markers are negative, so no byte value 0 to 255 can be taken for one.
constexpr int kEOF = -2;
constexpr int kFail = -3;

// Records every call for the tests to check; putResult set to an error makes each put fail without
// storing.
struct ScriptRef {
  std::deque<int> script;
  std::vector<uint8_t> written;
  int putCalls = 0;
  int writeCalls = 0;
  int gets = 0;
  bool deleted = false;
  aErr putResult = aErrNone;
};

// Each call consumes one script item; an empty script reports aErrEOF on every later call.
aErr sGet(uint8_t* pData, void* ref) {
  ScriptRef* s = static_cast<ScriptRef*>(ref);
  s->gets++;
  if (s->script.empty()) return aErrEOF;
  int item = s->script.front();
  s->script.pop_front();
  if (item == kNotReady) return aErrNotReady;
  if (item == kEOF) return aErrEOF;
  if (item == kFail) return aErrIO;
  *pData = static_cast<uint8_t>(item);
  return aErrNone;
}
aErr sPut(uint8_t data, void* ref) {
  ScriptRef* s = static_cast<ScriptRef*>(ref);
  s->putCalls++;
  if (s->putResult != aErrNone) return s->putResult;
  s->written.push_back(data);
  return aErrNone;
}
aErr sWrite(const uint8_t* pData, uint64_t length, void* ref) {
  ScriptRef* s = static_cast<ScriptRef*>(ref);
  s->writeCalls++;
  s->written.insert(s->written.end(), pData, pData + length);
  return aErrNone;
}
aErr sDelete(void* ref) {
  static_cast<ScriptRef*>(ref)->deleted = true;
  return aErrNone;
}

// One script item per character, in order.
std::deque<int> Text(const std::string& text) { return std::deque<int>(text.begin(), text.end()); }

// kPutOnlyOps has no get, so reads on it give aErrMode; kGetOnlyOps has no put or write, so writes
// give aErrMode.
const aStreamOps kScriptOps = {sGet, sPut, sWrite, sDelete, nullptr, nullptr};
const aStreamOps kPutOnlyOps = {nullptr, sPut, nullptr, nullptr, nullptr, nullptr};
const aStreamOps kGetOnlyOps = {sGet, nullptr, nullptr, nullptr, nullptr, nullptr};

class StreamTest : public ::testing::Test {
 protected:
  // Each test starts with a fresh ScriptRef and stream; TearDown skips the destroy when a test has
  // already done it, since destroy sets the handle to null.
  void SetUp() override { stream = aStream_Create(&kScriptOps, &ref); }
  void TearDown() override {
    if (stream) aStream_Destroy(&stream);
  }
  void Script(std::initializer_list<std::deque<int>> parts) {
    for (const auto& part : parts) ref.script.insert(ref.script.end(), part.begin(), part.end());
  }
  ScriptRef ref;
  aStreamRef stream = nullptr;
};

// 'a' and 'b' are taken before the not-ready, so the read pushes both back (pushCount 2) and
// leaves dest as it was; the retry gets them from push-back and then 'c' and 'd' from the script.
TEST_F(StreamTest, ReadNotReadyRestoresConsumedBytes) {
  Script({{'a', 'b', kNotReady, 'c', 'd'}});
  uint8_t dest[4] = {9, 9, 9, 9};
  EXPECT_EQ(aStream_Read(stream, dest, 4), aErrNotReady);
  EXPECT_EQ(dest[0], 9);
  EXPECT_EQ(stream->pushCount, 2u);
  EXPECT_EQ(aStream_Read(stream, dest, 4), aErrNone);
  EXPECT_EQ(std::string(dest, dest + 4), "abcd");
}

// The end is reported, yet the two bytes read before it are already in dest.
TEST_F(StreamTest, ReadEndDeliversBytesBeforeIt) {
  Script({{'x', 'y', kEOF}});
  uint8_t dest[4] = {0};
  EXPECT_EQ(aStream_Read(stream, dest, 4), aErrEOF);
  EXPECT_EQ(std::string(dest, dest + 2), "xy");
}

// A failure neither delivers nor pushes back 'x': that byte is gone.
TEST_F(StreamTest, ReadFailureDropsBytes) {
  Script({{'x', kFail, 'y'}});
  uint8_t dest[2] = {0, 0};
  EXPECT_EQ(aStream_Read(stream, dest, 2), aErrIO);
  EXPECT_EQ(dest[0], 0);
  EXPECT_EQ(stream->pushCount, 0u);
}

// A zero count succeeds without any get; a null buffer or stream is aErrParam, and a stream with
// no get is aErrMode.
TEST_F(StreamTest, ReadArgumentsAndZeroCount) {
  uint8_t dest[1];
  EXPECT_EQ(aStream_Read(stream, dest, 0), aErrNone);
  EXPECT_EQ(ref.gets, 0);
  EXPECT_EQ(aStream_Read(stream, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_Read(nullptr, dest, 1), aErrParam);
  aStreamRef writeOnly = aStream_Create(&kPutOnlyOps, &ref);
  EXPECT_EQ(aStream_Read(writeOnly, dest, 1), aErrMode);
  aStream_Destroy(&writeOnly);
}

// Pushing and then reading 300 bytes leaves the held bytes starting mid-ring; 600 held at once
// make the buffer grow to 1024, and i % 251 gives a sequence whose period is no power of two, so
// any reordering during growth would show.
TEST_F(StreamTest, PushBackGrowsAndKeepsOrderAcrossWrap) {
  // Wrap the ring first: push and take 300 bytes so head and tail sit mid-ring.
  for (int i = 0; i < 300; i++) ASSERT_EQ(aStreamBufferChar(stream, 0), aErrNone);
  uint8_t sink[300];
  ASSERT_EQ(aStream_Read(stream, sink, 300), aErrNone);
  for (int i = 0; i < 600; i++)
    ASSERT_EQ(aStreamBufferChar(stream, static_cast<uint8_t>(i % 251)), aErrNone);
  EXPECT_EQ(stream->pushCapacity, 1024u);
  std::vector<uint8_t> back(600);
  ASSERT_EQ(aStream_Read(stream, back.data(), 600), aErrNone);
  for (int i = 0; i < 600; i++) ASSERT_EQ(back[i], i % 251) << i;
  EXPECT_EQ(aStreamBufferChar(nullptr, 1), aErrParam);
}

// The NUL ends the string and is consumed; "def" stays for the next read.
TEST_F(StreamTest, ReadCStringStopsAtNul) {
  Script({Text("abc"), {0}, Text("def")});
  char dest[8];
  EXPECT_EQ(aStream_ReadCString(stream, dest, 8), aErrNone);
  EXPECT_STREQ(dest, "abc");
  uint8_t rest[3];
  EXPECT_EQ(aStream_Read(stream, rest, 3), aErrNone);
  EXPECT_EQ(std::string(rest, rest + 3), "def");
}

// Input ends without a terminator: the three bytes still form a record. The next call finds
// nothing and gives aErrEOF with length 0.
TEST_F(StreamTest, RecordEndsAtEndOfInput) {
  Script({Text("abc")});
  uint8_t dest[16];
  uint64_t length = 99;
  const uint8_t term[2] = {'\r', '\n'};
  EXPECT_EQ(aStream_ReadRecord(stream, dest, &length, 16, term, 2), aErrNone);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(aStream_ReadRecord(stream, dest, &length, 16, term, 2), aErrEOF);
  EXPECT_EQ(length, 0u);
}

// A maximum of 4 is reached by "abcd" before the terminator, so the '\n' is still the next byte.
TEST_F(StreamTest, RecordFullLeavesTerminatorUnread) {
  Script({Text("abcd\n")});
  uint8_t dest[16];
  uint64_t length = 0;
  const uint8_t term = '\n';
  EXPECT_EQ(aStream_ReadRecord(stream, dest, &length, 4, &term, 1), aErrNone);
  EXPECT_EQ(length, 4u);
  uint8_t next;
  EXPECT_EQ(aStream_Read(stream, &next, 1), aErrNone);
  EXPECT_EQ(next, '\n');
}

// The partial record "ab" is pushed back on not-ready, so the second call reads "ab" again, then
// "c", and stops at the '\n'.
TEST_F(StreamTest, RecordNotReadyPushesRecordBack) {
  Script({Text("ab"), {kNotReady}, Text("c\n")});
  char dest[16];
  EXPECT_EQ(aStream_ReadCStringRecord(stream, dest, 16, "\n"), aErrNotReady);
  EXPECT_EQ(aStream_ReadCStringRecord(stream, dest, 16, "\n"), aErrNone);
  EXPECT_STREQ(dest, "abc");
}

// Each call breaks one rule: null terminator, zero terminator length, null destination, zero
// maximum.
TEST_F(StreamTest, RecordArguments) {
  uint8_t dest[4];
  const uint8_t term = 0;
  EXPECT_EQ(aStream_ReadRecord(stream, dest, nullptr, 4, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream, dest, nullptr, 4, &term, 0), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream, nullptr, nullptr, 4, &term, 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(stream, dest, nullptr, 0, &term, 1), aErrParam);
}

// One byte goes through put, two through a single write call, and zero bytes touch neither,
// leaving {1, 1, 2}.
TEST_F(StreamTest, WriteUsesPutForOneByteAndWriteForBlocks) {
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(aStream_Write(stream, data, 1), aErrNone);
  EXPECT_EQ(ref.putCalls, 1);
  EXPECT_EQ(ref.writeCalls, 0);
  EXPECT_EQ(aStream_Write(stream, data, 2), aErrNone);
  EXPECT_EQ(ref.writeCalls, 1);
  EXPECT_EQ(aStream_Write(stream, data, 0), aErrNone);
  EXPECT_EQ(ref.written, (std::vector<uint8_t>{1, 1, 2}));
  EXPECT_EQ(aStream_Write(stream, nullptr, 1), aErrParam);
  aStreamRef readOnly = aStream_Create(&kGetOnlyOps, &ref);
  EXPECT_EQ(aStream_Write(readOnly, data, 1), aErrMode);
  aStream_Destroy(&readOnly);
}

// Without write, the three bytes go out one put at a time; the first failing put ends the loop and
// its error is returned.
TEST_F(StreamTest, WritePutFailureStopsLoop) {
  aStreamRef putOnly = aStream_Create(&kPutOnlyOps, &ref);
  ref.putResult = aErrWrite;
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(aStream_Write(putOnly, data, 3), aErrWrite);
  EXPECT_EQ(ref.putCalls, 1);
  aStream_Destroy(&putOnly);
}

TEST_F(StreamTest, CStringRecordsRoundTrip) {
  EXPECT_EQ(aStream_WriteCString(stream, "hi"), aErrNone);
  EXPECT_EQ(aStream_WriteCStringRecord(stream, "ok", "\r\n"), aErrNone);
  // The record carries the terminator's NUL too.
  const std::vector<uint8_t> expect = {'h', 'i', 0, 'o', 'k', '\r', '\n', 0};
  EXPECT_EQ(ref.written, expect);
  const uint8_t term = ';';
  // A null record or a zero-length terminator is refused before anything is written.
  EXPECT_EQ(aStream_WriteRecord(stream, nullptr, 1, &term, 1), aErrParam);
  EXPECT_EQ(aStream_WriteRecord(stream, &term, 1, &term, 0), aErrParam);
}

// Destroy runs the kind's delete and nulls the handle; a null handle gives aErrParam.
TEST_F(StreamTest, DestroyRunsDeleteAndInvalidates) {
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  EXPECT_TRUE(ref.deleted);
  EXPECT_EQ(stream, nullptr);
  aStreamRef none = nullptr;
  EXPECT_EQ(aStream_Destroy(&none), aErrParam);
  EXPECT_EQ(none, nullptr);
}

// Flush copies until the source stops: the not-ready leaves "ab" written, and the second call adds
// 'c' and ends at the script's end with aErrNone. The reverse fails with aErrMode, as out has no
// get.
TEST_F(StreamTest, FlushStopsOnNotReady) {
  ScriptRef outRef;
  aStreamRef out = aStream_Create(&kPutOnlyOps, &outRef);
  Script({{'a', 'b', kNotReady, 'c'}});
  EXPECT_EQ(aStream_Flush(stream, out), aErrNotReady);
  EXPECT_EQ(outRef.written, (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(aStream_Flush(stream, out), aErrNone);
  EXPECT_EQ(outRef.written, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(aStream_Flush(out, stream), aErrMode);
  aStream_Destroy(&out);
}

// The script kind has no wait, yet a byte held in push-back makes wait succeed without it.
TEST_F(StreamTest, WaitReportsHeldBytesAndMissingOperation) {
  EXPECT_EQ(aStream_Wait(stream, 0), aErrUnimplemented);
  ASSERT_EQ(aStreamBufferChar(stream, 7), aErrNone);
  EXPECT_EQ(aStream_Wait(stream, 0), aErrNone);
  EXPECT_EQ(aStream_Wait(nullptr, 0), aErrParam);
}

// Each test gets its own temporary directory.
class FileStreamTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
};

TEST_F(FileStreamTest, FlushCopiesFile) {
  std::string content;
  // 5000 bytes with every value, NUL included, so the copy cannot stop at a zero byte.
  for (int i = 0; i < 5000; i++) content += static_cast<char>(i * 7);
  FILE* f = fopen((dir + "/in").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);

  aStreamRef in = nullptr, out = nullptr;
  ASSERT_EQ(aStream_CreateFileInput((dir + "/in").c_str(), &in), aErrNone);
  ASSERT_EQ(aStream_CreateFileOutput((dir + "/out").c_str(), &out), aErrNone);
  EXPECT_EQ(aStream_Flush(in, out), aErrNone);
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
  EXPECT_EQ(aStream_Destroy(&out), aErrNone);

  f = fopen((dir + "/out").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The buffer exceeds the content, so extra output would show as a size mismatch.
  std::string copy(6000, '\0');
  copy.resize(fread(&copy[0], 1, copy.size(), f));
  fclose(f);
  EXPECT_EQ(copy, content);
}

TEST_F(FileStreamTest, OpenFailures) {
  // A non-null junk handle shows that a failed open sets it to null.
  aStreamRef s = reinterpret_cast<aStreamRef>(1);
  EXPECT_EQ(aStream_CreateFileInput((dir + "/missing").c_str(), &s), aErrResource);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateFileInput(nullptr, &s), aErrResource);
  EXPECT_EQ(aStream_CreateFileOutput((dir + "/none/out").c_str(), &s), aErrResource);
  EXPECT_EQ(aStream_CreateFileOutput((dir + "/out").c_str(), nullptr), aErrResource);
}

// The output file holds "x" and its NUL, which the input stream reads back as a C string.
TEST_F(FileStreamTest, DirectionIsFixed) {
  aStreamRef out = nullptr;
  ASSERT_EQ(aStream_CreateFileOutput((dir + "/out").c_str(), &out), aErrNone);
  uint8_t b;
  EXPECT_EQ(aStream_Read(out, &b, 1), aErrMode);
  EXPECT_EQ(aStream_WriteCString(out, "x"), aErrNone);
  aStream_Destroy(&out);
  aStreamRef in = nullptr;
  ASSERT_EQ(aStream_CreateFileInput((dir + "/out").c_str(), &in), aErrNone);
  EXPECT_EQ(aStream_Write(in, &b, 1), aErrMode);
  char text[4];
  EXPECT_EQ(aStream_ReadCString(in, text, 4), aErrNone);
  EXPECT_STREQ(text, "x");
  aStream_Destroy(&in);
}

}  // namespace
