#include "host/lib/DataLogger.h"

#include "host/lib/SharedImageSet.h"

namespace Kestrion
{
	DataLogger& DataLogger::instance()
	{
		static DataLogger logger;
		return logger;
	}

	void DataLogger::log(const SharedImageSet& data, const std::string& name)
	{
		std::shared_ptr<const SharedImageSet> copy = data.clone();
		std::lock_guard lock(m_mutex);
		m_records.push_back(Record{name, std::move(copy)});
	}

	std::vector<DataLogger::Record> DataLogger::records() const
	{
		std::lock_guard lock(m_mutex);
		return m_records;
	}

	void DataLogger::clear()
	{
		std::lock_guard lock(m_mutex);
		m_records.clear();
	}
}
