#pragma once
// Small images for the expression engine tests.
#include "host/lib/SharedImageSet.h"

#include <functional>
#include <memory>

namespace Kestrion::ImageMathTest
{
	/// A typed image whose element (x, y, z, c) holds f(x, y, z, c).
	template <class T>
	std::unique_ptr<TypedImage<T>> makeImage(int w, int h, int s, int c, const std::function<double(int, int, int, int)>& f)
	{
		auto image = std::make_unique<TypedImage<T>>(w, h, s, c);
		for (int z = 0; z < s; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					for (int k = 0; k < c; ++k)
						image->at(x, y, z, k) = static_cast<T>(f(x, y, z, k));
		return image;
	}

	template <class T>
	std::unique_ptr<TypedImage<T>> constantImage(int w, int h, int s, int c, double value)
	{
		return makeImage<T>(w, h, s, c, [value](int, int, int, int) { return value; });
	}

	/// A set of n frames; frame i holds f(i, x, y, z, c).
	template <class T>
	std::unique_ptr<SharedImageSet> makeSet(int n, int w, int h, int s, int c, const std::function<double(int, int, int, int, int)>& f)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < n; ++i)
			set->add(makeImage<T>(w, h, s, c, [&](int x, int y, int z, int k) { return f(i, x, y, z, k); }));
		return set;
	}

	template <class T>
	TypedImage<T>& typed(SharedImageSet& set, int i)
	{
		return *TypedImage<T>::cast(set.mem(i));
	}
	template <class T>
	TypedImage<T>& typed(SharedImage& frame)
	{
		return *TypedImage<T>::cast(frame.mem());
	}
}
