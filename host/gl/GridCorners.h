#pragma once
// Multilinear interpolation on a regular grid: the weighted sum over the up to eight grid points
// around a position, given per axis the lower grid index and the fraction towards the next one.
// Axes of a single grid point contribute only their lower point.
namespace Kestrion::GL
{
	/// Calls add(x, y, z, weight) for every corner of non-zero weight.
	template <class Add>
	void forEachGridCorner(const int size[3], const int lower[3], const double fraction[3], Add&& add)
	{
		for (int corner = 0; corner < 8; ++corner)
		{
			double weight = 1.0;
			int index[3];
			for (int a = 0; a < 3; ++a)
			{
				const bool upper = (corner >> a) & 1;
				if (upper && size[a] == 1)
				{
					weight = 0.0;
					break;
				}
				index[a] = lower[a] + (upper ? 1 : 0);
				weight *= upper ? fraction[a] : 1.0 - fraction[a];
			}
			if (weight != 0.0)
				add(index[0], index[1], index[2], weight);
		}
	}
}
