#pragma once
// A fixed set of worker threads running queued tasks in order of submission. Tasks must not need
// a GL context: the workers never have one.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Kestrion::Threading
{
	class ThreadPool
	{
	public:
		/// `workers` threads; 0 means one per core this process may run on.
		explicit ThreadPool(size_t workers = 0);
		/// Runs every queued task, then joins the workers.
		~ThreadPool();
		ThreadPool(const ThreadPool&) = delete;
		ThreadPool& operator=(const ThreadPool&) = delete;

		/// Queues a task. An exception escaping a task is caught and logged (category "ThreadPool")
		/// so that one failing task neither kills the worker nor the program.
		void enqueue(std::function<void()> task);

		/// Waits until no task is queued or running: for at most `milliseconds`, or for as long as
		/// it takes when `milliseconds` is 0 or negative. True when everything has run.
		bool waitUntilFinished(int milliseconds = 0);

		size_t workerCount() const { return m_workers.size(); }
		/// Cores the calling thread may run on (its affinity mask); at least 1.
		static size_t availableCores();

	private:
		void work();

		std::mutex m_mutex;
		std::condition_variable m_taskAvailable;
		std::condition_variable m_idle;
		std::deque<std::function<void()>> m_tasks;
		size_t m_running = 0;
		bool m_stopping = false;
		std::vector<std::thread> m_workers;
	};
}
