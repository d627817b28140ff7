#pragma once
// A merge sort that stays within its range and terminates for any comparison, also one that is not
// a strict weak order (where the standard sorts are undefined). For a strict weak order it gives a
// sorted sequence and keeps equal elements in their input order.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace Kestrion::CT
{
	template <class T, class Less>
	void sortWithAnyComparator(std::vector<T>& values, Less less)
	{
		const std::size_t n = values.size();
		if (n < 2)
			return;
		std::vector<T> buffer(values.begin(), values.end());
		std::vector<T>* from = &values;
		std::vector<T>* to = &buffer;
		for (std::size_t width = 1; width < n; width *= 2)
		{
			for (std::size_t lo = 0; lo < n; lo += 2 * width)
			{
				const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
				std::size_t a = lo, b = mid, out = lo;
				while (a < mid && b < hi)
					(*to)[out++] = less((*from)[b], (*from)[a]) ? (*from)[b++] : (*from)[a++];
				while (a < mid)
					(*to)[out++] = (*from)[a++];
				while (b < hi)
					(*to)[out++] = (*from)[b++];
			}
			std::swap(from, to);
		}
		if (from != &values)
			values = *from;
	}
}
