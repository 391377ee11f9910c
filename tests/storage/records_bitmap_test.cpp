#include "engine/storage/records_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tabula {

namespace {

// The plain model: model[n] is bit n, for n in 1..size (model[0] is unused).
using TModel = std::vector<bool>;

std::int32_t ModelSize(const TModel& model) { return static_cast<std::int32_t>(model.size()) - 1; }

void ModelResize(TModel& model, std::int32_t n) {
  model.resize(static_cast<std::size_t>(std::max<std::int32_t>(n, 0)) + 1, false);
}

std::int32_t ModelNextFrom(const TModel& model, std::int32_t* position, std::int32_t wanted,
                           std::int32_t* counter) {
  std::int32_t passed = 0;
  for (std::int64_t n = std::max<std::int64_t>(*position, 0) + 1;
       n <= ModelSize(model) && passed < wanted; ++n) {
    if (model[static_cast<std::size_t>(n)]) {
      ++passed;
      *position = static_cast<std::int32_t>(n);
    }
  }
  *counter += passed;
  return passed;
}

std::int32_t ModelPriorFrom(const TModel& model, std::int32_t* position, std::int32_t wanted,
                            std::int32_t* counter) {
  std::int32_t passed = 0;
  for (std::int64_t n = std::min<std::int64_t>(*position, ModelSize(model) + 1) - 1;
       n >= 1 && passed < wanted; --n) {
    if (model[static_cast<std::size_t>(n)]) {
      ++passed;
      *position = static_cast<std::int32_t>(n);
    }
  }
  *counter += passed;
  return passed;
}

// A bitmap and its model, changed together.
struct TPair {
  TRecordsBitmap bits;
  TModel model = TModel(1);

  // Fills 1..size with runs of whole words of ones and of zeros (not aligned to the words, so
  // that the runs also straddle them) and stretches of random bits.
  void Fill(std::mt19937& random, std::int32_t size) {
    bits.Reset(size, false);
    model.assign(static_cast<std::size_t>(size) + 1, false);
    for (std::int32_t n = 1; n <= size;) {
      const std::int32_t kind = static_cast<std::int32_t>(random() % 3);
      const std::int32_t length = kind == 2 ? 1 + static_cast<std::int32_t>(random() % 40)
                                            : 64 * (1 + static_cast<std::int32_t>(random() % 3)) +
                                                  static_cast<std::int32_t>(random() % 3) - 1;
      for (std::int32_t end = std::min(size, n + length - 1); n <= end; ++n) {
        const bool value = kind == 0 || (kind == 2 && random() % 2 == 0);
        bits.Set(n, value);
        model[static_cast<std::size_t>(n)] = value;
      }
    }
  }
};

// Compares every query with the model, through both ends and beyond them.
void CheckAgainstModel(const TRecordsBitmap& bits, const TModel& model, std::mt19937& random) {
  const std::int32_t size = ModelSize(model);
  ASSERT_EQ(bits.Size(), size);
  std::vector<std::int32_t> set;
  for (std::int32_t n = 1; n <= size; ++n) {
    if (model[static_cast<std::size_t>(n)]) set.push_back(n);
  }
  const std::int32_t count = static_cast<std::int32_t>(set.size());
  ASSERT_EQ(bits.CountSet(), count);

  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  std::vector<std::int32_t> probes = {kMin, -1, kMax};
  for (std::int32_t n = 0; n <= size + 2; ++n) probes.push_back(n);
  for (std::int32_t n : probes) {
    SCOPED_TRACE("at " + std::to_string(n));
    const bool in = n >= 1 && n <= size;
    ASSERT_EQ(bits.Get(n), in && model[static_cast<std::size_t>(n)]);
    const auto after = std::lower_bound(set.begin(), set.end(), n);
    const auto past = std::upper_bound(set.begin(), set.end(), n);
    ASSERT_EQ(bits.CountSetBefore(n), static_cast<std::int32_t>(after - set.begin()));
    ASSERT_EQ(bits.NextSet(n), after == set.end() ? 0 : *after);
    ASSERT_EQ(bits.PriorSet(n), past == set.begin() ? 0 : *(past - 1));

    // A wanted count inside the set bits, one past them all, and the edges 0 and 1.
    for (std::int32_t wanted :
         {0, 1, 1 + static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(count + 1)),
          count + 1}) {
      SCOPED_TRACE("wanted " + std::to_string(wanted));
      std::int32_t position = n, counter = 7, model_position = n, model_counter = 7;
      ASSERT_EQ(bits.NextFrom(&position, wanted, &counter),
                ModelNextFrom(model, &model_position, wanted, &model_counter));
      ASSERT_EQ(position, model_position);
      ASSERT_EQ(counter, model_counter);
      position = model_position = n;
      ASSERT_EQ(bits.PriorFrom(&position, wanted, &counter),
                ModelPriorFrom(model, &model_position, wanted, &model_counter));
      ASSERT_EQ(position, model_position);
      ASSERT_EQ(counter, model_counter);
    }
  }
  for (std::int32_t k = -1; k <= count + 1; ++k) {
    ASSERT_EQ(bits.NthSet(k), k >= 1 && k <= count ? set[static_cast<std::size_t>(k - 1)] : 0)
        << "k " << k;
  }
}

}  // namespace

// Random changes against a std::vector<bool>, on sizes off the word edges (and 0), checking every
// query after each change. Growing again after a shrink, a complement or a union shows any bit
// left set past the end.
TEST(RecordsBitmapTest, BehavesLikeAVectorOfBools) {
  for (std::int32_t initial : {0, 1, 31, 33, 63, 65, 200, 1000}) {
    std::mt19937 random(static_cast<std::uint32_t>(1000 + initial));
    TPair pair;
    pair.Fill(random, initial);
    const std::int32_t limit = initial + 130;  // sizes stay within 0..limit
    auto random_size = [&] {
      return static_cast<std::int32_t>(random() % static_cast<std::uint32_t>(limit + 1));
    };
    for (int step = 0; step < 60; ++step) {
      const int op = static_cast<int>(random() % 10);
      SCOPED_TRACE("size " + std::to_string(initial) + " step " + std::to_string(step) + " op " +
                   std::to_string(op));
      TRecordsBitmap& bits = pair.bits;
      TModel& model = pair.model;
      switch (op) {
        case 0: {  // a few single bits, some out of range
          for (int i = 0; i < 8; ++i) {
            const std::int32_t n = static_cast<std::int32_t>(random() % (limit + 3)) - 1;
            const bool value = random() % 2 == 0;
            bits.Set(n, value);
            if (n >= 1 && n <= ModelSize(model)) model[static_cast<std::size_t>(n)] = value;
          }
          break;
        }
        case 1: {
          const bool value = random() % 2 == 0;
          bits.SetAll(value);
          std::fill(model.begin() + 1, model.end(), value);
          break;
        }
        case 2:
          bits.Complement();
          for (std::size_t n = 1; n < model.size(); ++n) model[n] = !model[n];
          break;
        case 3:
        case 4: {
          TPair other;
          other.Fill(random, random_size());
          if (op == 3) {
            bits.Union(other.bits);
          } else {
            bits.Intersect(other.bits);
          }
          for (std::int32_t n = 1; n <= ModelSize(model); ++n) {
            const bool theirs =
                n <= ModelSize(other.model) && other.model[static_cast<std::size_t>(n)];
            const std::size_t i = static_cast<std::size_t>(n);
            model[i] = op == 3 ? (model[i] || theirs) : (model[i] && theirs);
          }
          break;
        }
        case 5: {
          const std::int32_t n = random() % 8 == 0 ? -5 : random_size();
          bits.SetSize(n);
          ModelResize(model, n);
          break;
        }
        case 6: {
          const std::int32_t n = random_size();
          bits.Grow(n);
          if (n > ModelSize(model)) ModelResize(model, n);
          break;
        }
        case 7: {
          const std::int32_t n = random_size();
          const bool value = random() % 2 == 0;
          bits.Reset(n, value);
          model.assign(static_cast<std::size_t>(n) + 1, value);
          break;
        }
        default:
          pair.Fill(random, random_size());
          break;
      }
      ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(bits, model, random));
    }
  }
}

TEST(RecordsBitmapStackTest, HandsOutClearedBitmapsAndKeepsAtMostTheLimit) {
  TRecordsBitmapStack& stack = TRecordsBitmapStack::Instance();
  EXPECT_EQ(&stack, &TRecordsBitmapStack::Instance());

  // A used bitmap given back comes out again at size 0, and growing it shows no old bit.
  {
    auto used = stack.Take();
    used->Reset(500, true);
    const std::size_t before = stack.PooledCount();
    used.reset();
    EXPECT_EQ(stack.PooledCount(), before + 1);
    auto again = stack.Take();
    EXPECT_EQ(stack.PooledCount(), before);
    EXPECT_EQ(again->Size(), 0);
    again->Grow(500);
    EXPECT_EQ(again->CountSet(), 0);
  }

  // Holding more than the limit (taking empties the pool, then makes new ones) and giving them
  // all back keeps the limit; the rest are destroyed, which the leak checker watches.
  {
    std::vector<TPooledRecordsBitmap> held;
    for (std::size_t i = 0; i < TRecordsBitmapStack::kMaxPooled + 6; ++i) {
      held.push_back(stack.Take());
      held.back()->Reset(100, true);
    }
    EXPECT_EQ(stack.PooledCount(), 0u);
    held.clear();
    EXPECT_EQ(stack.PooledCount(), TRecordsBitmapStack::kMaxPooled);
  }

  // Four threads taking and giving back at once; the sanitizers check the rest.
  std::vector<std::thread> threads;
  std::vector<int> dirty(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stack, &dirty, t] {
      std::mt19937 random(static_cast<std::uint32_t>(t));
      for (int i = 0; i < 500; ++i) {
        std::vector<TPooledRecordsBitmap> mine;
        for (int j = 0, n = 1 + static_cast<int>(random() % 3); j < n; ++j) {
          mine.push_back(stack.Take());
          TRecordsBitmap& bits = *mine.back();
          const std::int32_t size = 1 + static_cast<std::int32_t>(random() % 300);
          bits.Grow(size);
          if (bits.CountSet() != 0) ++dirty[static_cast<std::size_t>(t)];
          bits.SetAll(true);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(dirty, std::vector<int>(4, 0));
  EXPECT_LE(stack.PooledCount(), TRecordsBitmapStack::kMaxPooled);
}

}  // namespace tabula
