#pragma once
// A process-wide recorder of intermediate data, for debugging algorithms: each record is a copy of
// an image set under a name, kept in arrival order until cleared. Tests and tools read it back.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;

	class DataLogger
	{
	public:
		struct Record
		{
			std::string name;
			std::shared_ptr<const SharedImageSet> data;
		};

		static DataLogger& instance();

		/// Stores a deep copy of the set (its CPU contents as they are now) under the name.
		void log(const SharedImageSet& data, const std::string& name);
		std::vector<Record> records() const;
		void clear();

	private:
		DataLogger() = default;
		mutable std::mutex m_mutex;
		std::vector<Record> m_records;
	};
}
