#include "common/wire/message_frame.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/message_id.h"

namespace tandrel {
namespace {

TEST(MessageId, FormIsSevenCharactersOfTheAlphabet) {
  const struct {
    std::string text;
    bool id;
  } cases[] = {
      {"k3v9x2m", true}, {"0000000", true}, {"zzzzzzz", true},
      {"k3v9x2", false}, {"k3v9x2mq", false}, {"K3V9X2M", false},  // length, case
      {"k3v9x2i", false}, {"k3v9x2l", false}, {"k3v9x2o", false}, {"k3v9x2u", false},  // letters left out
      {"k3v9x2 ", false}, {"k3v\"x2m", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_message_id(c.text), c.id) << c.text;

  std::set<std::string> drawn;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_message_id();
    EXPECT_TRUE(is_message_id(id)) << id;
    drawn.insert(id);
  }
  EXPECT_EQ(drawn.size(), 1000u);
}

// Each thread draws from a generator of its own: threads seeded alike would
// repeat each other's ids.
TEST(MessageId, ThreadsDrawDifferentIds) {
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (auto& ids : drawn) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < kEach; ++i) ids.push_back(new_message_id());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(MessageFrame, FramesAndSplits) {
  const struct {
    std::string from, id, re, body;
    std::string framed;
  } round_trips[] = {
      {"web", "k3v9x2m", "", "hi", "__REPLY_TO__:web\n__MSG__:id=k3v9x2m\nhi"},
      {"web", "k3v9x2m", "a8d7f3q", "yes\nindeed", "__REPLY_TO__:web\n__MSG__:id=k3v9x2m re=a8d7f3q\nyes\nindeed"},
      {"", "k3v9x2m", "", "anonymous", "__REPLY_TO__:\n__MSG__:id=k3v9x2m\nanonymous"},
      {"web", "k3v9x2m", "", "", "__REPLY_TO__:web\n__MSG__:id=k3v9x2m\n"},
      // Without an id, exactly the framing of before.
      {"web", "", "", "plain", "__REPLY_TO__:web\nplain"},
      {"", "", "", "plain", "plain"},
      // A body of its own that looks like an id line stays the body.
      {"web", "k3v9x2m", "", "__MSG__:id=a8d7f3q\nx", "__REPLY_TO__:web\n__MSG__:id=k3v9x2m\n__MSG__:id=a8d7f3q\nx"},
  };
  for (const auto& c : round_trips) {
    const std::string framed = frame_message(c.from, c.id, c.re, c.body);
    EXPECT_EQ(framed, c.framed);
    EXPECT_EQ(framed_size(c.from, c.id, c.re, c.body.size()), framed.size() + 1) << c.framed;
    EXPECT_EQ(split_message_frame(framed + "\n"), (MessageFrame{c.from, c.id, c.re, c.body})) << c.framed;
  }
  // What a sender of another kind may send: an id line only after a
  // reply-to line, with ids of the right form; other fields are skipped.
  const struct {
    std::string text;
    MessageFrame split;
  } received[] = {
      {"__MSG__:id=k3v9x2m\nno reply-to line", {"", "", "", "__MSG__:id=k3v9x2m\nno reply-to line"}},
      {"__REPLY_TO__:web\n__MSG__:id=nope\nx", {"web", "", "", "__MSG__:id=nope\nx"}},
      {"__REPLY_TO__:web\n__MSG__:id=k3v9x2m re=bad\nx", {"web", "", "", "__MSG__:id=k3v9x2m re=bad\nx"}},
      {"__REPLY_TO__:web\n__MSG__:re=a8d7f3q\nx", {"web", "", "", "__MSG__:re=a8d7f3q\nx"}},
      {"__REPLY_TO__:web\n__MSG__:id=k3v9x2m prio=9\nx", {"web", "k3v9x2m", "", "x"}},
      {"__REPLY_TO__:web\n__MSG__:id=k3v9x2m", {"web", "k3v9x2m", "", ""}},
  };
  for (const auto& c : received) EXPECT_EQ(split_message_frame(std::string(c.text)), c.split) << c.text;
}

}  // namespace
}  // namespace tandrel
