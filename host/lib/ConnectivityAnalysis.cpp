#include "host/lib/ConnectivityAnalysis.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace Kestrion::ConnectivityAnalysis
{
	namespace
	{
		struct Offset
		{
			int dx, dy;
		};
		constexpr Offset kNeighbours[8] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};

		/// Components numbered 1.. in the row-major order of their first pixel (0 = background),
		/// with the pixel count of each (index 0 unused).
		struct Components
		{
			std::vector<std::int32_t> label;
			std::vector<std::int64_t> size{0};
		};

		template <class T>
		Components floodFill(const TypedImage<T>& p_image, int p_neighbourCount, T p_foreground)
		{
			const int w = p_image.width(), h = p_image.height();
			const std::int64_t channels = p_image.channels();
			Components c;
			c.label.assign(size_t(std::int64_t(w) * h), 0);
			std::vector<std::int64_t> stack;
			auto isForeground = [&](std::int64_t p) { return p_image[channels * p] == p_foreground; };
			for (std::int64_t start = 0; start < std::int64_t(c.label.size()); ++start)
			{
				if (c.label[size_t(start)] != 0 || !isForeground(start))
					continue;
				const auto id = std::int32_t(c.size.size());
				c.size.push_back(0);
				c.label[size_t(start)] = id;
				stack.assign(1, start);
				while (!stack.empty())
				{
					const std::int64_t p = stack.back();
					stack.pop_back();
					++c.size.back();
					const int x = int(p % w), y = int(p / w);
					for (int k = 0; k < p_neighbourCount; ++k)
					{
						const int nx = x + kNeighbours[k].dx, ny = y + kNeighbours[k].dy;
						if (nx < 0 || ny < 0 || nx >= w || ny >= h)
							continue;
						const std::int64_t q = std::int64_t(ny) * w + nx;
						if (c.label[size_t(q)] == 0 && isForeground(q))
						{
							c.label[size_t(q)] = id;
							stack.push_back(q);
						}
					}
				}
			}
			return c;
		}

		/// New label (0 = dropped) for every component under the size and count limits.
		std::vector<std::int32_t> keptLabels(const std::vector<std::int64_t>& p_size, int p_minSize, int p_maxCount)
		{
			std::vector<std::int32_t> order(p_size.size() - 1);
			std::iota(order.begin(), order.end(), 1);
			if (p_minSize > 0)
				std::erase_if(order, [&](std::int32_t id) { return p_size[size_t(id)] < p_minSize; });
			if (p_maxCount > 0 && std::int64_t(order.size()) > p_maxCount)
			{
				std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return p_size[size_t(a)] > p_size[size_t(b)]; });
				order.resize(size_t(p_maxCount));
				std::sort(order.begin(), order.end());
			}
			std::vector<std::int32_t> renumber(p_size.size(), 0);
			for (size_t i = 0; i < order.size(); ++i)
				renumber[size_t(order[i])] = std::int32_t(i + 1);
			return renumber;
		}
	}

	template <class T>
	int computeConnectedComponents(const TypedImage<T>& p_image, TypedImage<unsigned short>& p_labels, int p_connectivity,
		int p_minComponentSize, int p_maxComponents, T p_foreground)
	{
		if (p_connectivity != 4 && p_connectivity != 8)
			return -1;
		const std::int64_t pixelCount = std::int64_t(std::max(p_image.width(), 0)) * std::max(p_image.height(), 0);
		if (p_labels.elementCount() < pixelCount)
			return -1;
		const Components components = floodFill(p_image, p_connectivity, p_foreground);
		const std::vector<std::int32_t> renumber = keptLabels(components.size, p_minComponentSize, p_maxComponents);
		const std::int32_t count = *std::max_element(renumber.begin(), renumber.end());
		if (count > std::numeric_limits<unsigned short>::max())
			return -1;
		for (std::int64_t p = 0; p < pixelCount; ++p)
			p_labels[p] = static_cast<unsigned short>(renumber[size_t(components.label[size_t(p)])]);
		return count;
	}

	template int computeConnectedComponents<std::uint8_t>(const TypedImage<std::uint8_t>&, TypedImage<unsigned short>&, int, int, int, std::uint8_t);
	template int computeConnectedComponents<std::uint16_t>(const TypedImage<std::uint16_t>&, TypedImage<unsigned short>&, int, int, int, std::uint16_t);
	template int computeConnectedComponents<float>(const TypedImage<float>&, TypedImage<unsigned short>&, int, int, int, float);
}
