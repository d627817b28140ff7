#include "host/lib/Data.h"

#include <Eigen/LU>

namespace Kestrion
{
	Data::Data()
		: m_components(this)
	{
	}

	Data::Data(const Data& other)
		: m_name(other.m_name)
		, m_components(this)
	{
		m_components.addClonesOf(other.m_components);
	}

	Data::~Data() { signalDeleted.emitSignal(this); }

	DataList::DataList(std::initializer_list<Data*> data)
		: m_data(data)
	{
	}

	DataList::DataList(std::vector<Data*> data)
		: m_data(std::move(data))
	{
	}

	DataList OwningDataList::dataList() const
	{
		DataList list;
		for (auto& d : m_data)
			list.add(d.get());
		return list;
	}
}
