#include "host/lib/Data.h"

#include "host/lib/SharedImageSet.h"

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

	std::unique_ptr<SharedImageSet> OwningDataList::extractFirstImage(Data::Kind kind, Data::Modality modality)
	{
		for (auto it = m_data.begin(); it != m_data.end(); ++it)
		{
			auto* set = dynamic_cast<SharedImageSet*>(it->get());
			if (!set || (kind != Data::Kind::Any && set->kind() != kind) || (modality != Data::Modality::NoModality && set->modality() != modality))
				continue;
			it->release();
			m_data.erase(it);
			return std::unique_ptr<SharedImageSet>(set);
		}
		return nullptr;
	}
}
