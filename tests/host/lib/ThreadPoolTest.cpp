#include "host/core/LogCapture.h"
#include "host/core/ThreadPool.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using Kestrion::Threading::ThreadPool;

namespace
{
	TEST(ThreadPool, WaitUntilFinishedZeroReturnsAfterEveryTask)
	{
		for (size_t workers : {size_t{1}, size_t{3}, size_t{0}})
		{
			ThreadPool pool(workers);
			EXPECT_GE(pool.workerCount(), 1u);
			constexpr int tasks = 200;
			std::vector<int> done(tasks, 0);
			for (int i = 0; i < tasks; ++i)
				pool.enqueue([&done, i] {
					// Unequal task lengths, so that the last queued task is not the last to finish.
					if (i % 7 == 0)
						std::this_thread::sleep_for(std::chrono::microseconds(200));
					done[static_cast<size_t>(i)] = 1;
				});
			EXPECT_TRUE(pool.waitUntilFinished(0));
			for (int i = 0; i < tasks; ++i)
				ASSERT_EQ(done[static_cast<size_t>(i)], 1) << "task " << i << " with " << workers << " workers";
		}
	}

	TEST(ThreadPool, DestructionRunsQueuedTasksAndReleasesTheirState)
	{
		auto state = std::make_shared<int>(0);
		std::atomic<int> ran{0};
		{
			ThreadPool pool(2);
			for (int i = 0; i < 50; ++i)
				pool.enqueue([state, &ran] { ++ran; });
		}
		EXPECT_EQ(ran.load(), 50);
		EXPECT_EQ(state.use_count(), 1);
	}

	TEST(ThreadPool, UsesSeveralWorkersAndSurvivesThrowingTasks)
	{
		Kestrion::Log::Capture capture;
		ThreadPool pool(4);
		std::mutex m;
		std::set<std::thread::id> ids;
		std::atomic<int> arrived{0};
		for (int i = 0; i < 4; ++i)
			pool.enqueue([&] {
				// Every task waits for all four to start: only four distinct workers can get there.
				++arrived;
				while (arrived.load() < 4)
					std::this_thread::yield();
				std::lock_guard lock(m);
				ids.insert(std::this_thread::get_id());
			});
		pool.enqueue([] { throw std::runtime_error("boom"); });
		std::atomic<bool> after{false};
		pool.enqueue([&] { after = true; });
		pool.waitUntilFinished(0);
		EXPECT_EQ(ids.size(), 4u);
		EXPECT_TRUE(after.load());
		EXPECT_TRUE(capture.contains("Task failed with an exception: boom"));
	}

	// A process confined to some cores (taskset, a container's cpuset) starts one worker per core
	// it may use, not one per core of the machine: the pool follows the affinity mask in force
	// when it is made, whatever the machine has.
	TEST(ThreadPool, DefaultWorkersFollowTheAffinityMask)
	{
		cpu_set_t original;
		CPU_ZERO(&original);
		ASSERT_EQ(::sched_getaffinity(0, sizeof(original), &original), 0);
		std::vector<int> cores;
		for (int c = 0; c < CPU_SETSIZE; ++c)
			if (CPU_ISSET(c, &original))
				cores.push_back(c);
		ASSERT_FALSE(cores.empty());
		struct Restore
		{
			cpu_set_t mask;
			~Restore() { ::sched_setaffinity(0, sizeof(mask), &mask); }
		} restore{original};
		for (size_t count : {size_t(1), std::min<size_t>(2, cores.size()), cores.size()})
		{
			SCOPED_TRACE(count);
			cpu_set_t allowed;
			CPU_ZERO(&allowed);
			for (size_t i = 0; i < count; ++i)
				CPU_SET(cores[i], &allowed);
			ASSERT_EQ(::sched_setaffinity(0, sizeof(allowed), &allowed), 0);
			EXPECT_EQ(ThreadPool::availableCores(), count);
			ThreadPool pool;
			EXPECT_EQ(pool.workerCount(), count);
		}
	}
}
