#include "host/core/ThreadPool.h"

#include "host/core/Log.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace Kestrion::Threading
{
	size_t ThreadPool::availableCores()
	{
		// A process confined to some cores (taskset, a container's cpuset) would otherwise start a
		// worker per core of the machine and have them take turns on the cores it may use.
		cpu_set_t allowed;
		CPU_ZERO(&allowed);
		if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
			if (const int count = CPU_COUNT(&allowed); count > 0)
				return static_cast<size_t>(count);
		return std::max(1u, std::thread::hardware_concurrency());
	}

	ThreadPool::ThreadPool(size_t workers)
	{
		if (workers == 0)
			workers = availableCores();
		m_workers.reserve(workers);
		for (size_t i = 0; i < workers; ++i)
			m_workers.emplace_back([this] { work(); });
	}

	ThreadPool::~ThreadPool()
	{
		{
			std::lock_guard lock(m_mutex);
			m_stopping = true;
		}
		m_taskAvailable.notify_all();
		for (auto& worker : m_workers)
			worker.join();
	}

	void ThreadPool::enqueue(std::function<void()> task)
	{
		if (!task)
			return;
		{
			std::lock_guard lock(m_mutex);
			m_tasks.push_back(std::move(task));
		}
		m_taskAvailable.notify_one();
	}

	bool ThreadPool::waitUntilFinished(int milliseconds)
	{
		std::unique_lock lock(m_mutex);
		auto done = [this] { return m_tasks.empty() && m_running == 0; };
		if (milliseconds <= 0)
		{
			m_idle.wait(lock, done);
			return true;
		}
		return m_idle.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
	}

	void ThreadPool::work()
	{
		for (;;)
		{
			std::function<void()> task;
			{
				std::unique_lock lock(m_mutex);
				// Queued tasks still run after the pool was asked to stop: callers rely on every
				// enqueued task having run once the pool is gone.
				m_taskAvailable.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
				if (m_tasks.empty())
					return;
				task = std::move(m_tasks.front());
				m_tasks.pop_front();
				++m_running;
			}
			try
			{
				task();
			}
			catch (const std::exception& e)
			{
				Log::log(Log::Error, "ThreadPool", std::string("Task failed with an exception: ") + e.what());
			}
			catch (...)
			{
				Log::log(Log::Error, "ThreadPool", "Task failed with an unknown exception.");
			}
			task = nullptr; // a task's captured state is released before the pool reports idle
			{
				std::lock_guard lock(m_mutex);
				--m_running;
				if (m_tasks.empty() && m_running == 0)
					m_idle.notify_all();
			}
		}
	}
}
