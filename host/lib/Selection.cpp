#include "host/lib/Selection.h"

#include <algorithm>
#include <cstdint>

namespace Kestrion
{
	namespace
	{
		template <class... F>
		struct Overloaded : F...
		{
			using F::operator()...;
		};
		template <class... F>
		Overloaded(F...) -> Overloaded<F...>;

		std::vector<int> normalised(std::vector<int> indices)
		{
			std::erase_if(indices, [](int i) { return i < 0; });
			std::sort(indices.begin(), indices.end());
			indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
			return indices;
		}

		int regularCount(const Selection::Regular& r)
		{
			return r.end > r.begin ? static_cast<int>((std::int64_t{r.end} - r.begin + r.step - 1) / r.step) : 0;
		}
	}

	Selection::Selection(std::vector<int> indices) { setIndices(std::move(indices)); }

	Selection Selection::fromAll(int n)
	{
		Selection s;
		s.setRange(0, n);
		return s;
	}

	Selection Selection::fromRange(int begin, int end, int step)
	{
		Selection s;
		s.setRange(begin, end, step);
		return s;
	}

	int Selection::size() const
	{
		return std::visit(Overloaded{[](const None&) { return 0; }, [](const Regular& r) { return regularCount(r); },
							  [](const Irregular& i) { return static_cast<int>(i.indices.size()); }},
			m_form);
	}

	bool Selection::isSelected(int index, int nonePolicy) const
	{
		if (index < 0)
			return false;
		return std::visit(Overloaded{[&](const None&) { return nonePolicy == NoneSelectsAll || (nonePolicy == NoneSelectsFirst && index == 0); },
							  [&](const Regular& r) { return index >= r.begin && index < r.end && (index - r.begin) % r.step == 0; },
							  [&](const Irregular& i) { return std::binary_search(i.indices.begin(), i.indices.end(), index); }},
			m_form);
	}

	int Selection::first() const
	{
		return std::visit(Overloaded{[](const None&) { return -1; }, [](const Regular& r) { return r.begin; },
							  [](const Irregular& i) { return i.indices.front(); }},
			m_form);
	}

	int Selection::last() const
	{
		return std::visit(Overloaded{[](const None&) { return -1; }, [](const Regular& r) { return r.begin + (regularCount(r) - 1) * r.step; },
							  [](const Irregular& i) { return i.indices.back(); }},
			m_form);
	}

	std::vector<int> Selection::indices(int n, int nonePolicy) const
	{
		std::vector<int> out;
		std::visit(Overloaded{[&](const None&) {
								  const int count = nonePolicy == NoneSelectsAll ? n : (nonePolicy == NoneSelectsFirst ? std::min(n, 1) : 0);
								  for (int i = 0; i < count; ++i)
									  out.push_back(i);
							  },
					   [&](const Regular& r) {
						   for (std::int64_t i = r.begin; i < std::min(r.end, n); i += r.step)
							   out.push_back(static_cast<int>(i));
					   },
					   [&](const Irregular& irregular) {
						   for (int i : irregular.indices)
							   if (i < n)
								   out.push_back(i);
					   }},
			m_form);
		return out;
	}

	void Selection::setSingle(int index)
	{
		if (index < 0)
			clear();
		else
			m_form = Irregular{{index}};
	}

	bool Selection::setRange(int begin, int end, int step)
	{
		if (begin < 0 || step < 1)
			return false;
		if (end <= begin)
			clear();
		else
			m_form = Regular{begin, end, step};
		return true;
	}

	void Selection::setIndices(std::vector<int> indices)
	{
		indices = normalised(std::move(indices));
		if (indices.empty())
			clear();
		else
			m_form = Irregular{std::move(indices)};
	}

	bool Selection::operator==(const Selection& other) const
	{
		if (size() != other.size())
			return false;
		const int n = std::max(last(), other.last()) + 1;
		return indices(n) == other.indices(n);
	}
}
