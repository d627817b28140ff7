#pragma once
// Stash node: an expensive expression evaluated once per pixel (all its channels) and a cheap
// expression that reads those values through StashVariable leaves as often as it needs.
#include "host/lib/ImageMathNodes.h"
#include "imagemath/ExprBaseTpl.h"
#include "imagemath/Leaves.h"

#include <omp.h>

#include <memory>

namespace Kestrion::ImageMath::internal
{
	/// Points every stash variable of element type T in the tree at `entries`.
	template <class T>
	void substituteStashVariables(GlExprInterface& tree, std::vector<StashEntry<T>>* entries)
	{
		if (auto* variable = dynamic_cast<StashVariable<T>*>(&tree))
			variable->bind(entries);
		for (GlExprInterface* child : tree.children())
			substituteStashVariables(*child, entries);
	}

	/// One entry per OpenMP thread (the maximum team size now), each with room for `channels` values.
	template <class T>
	std::unique_ptr<std::vector<StashEntry<T>>> makeStashEntries(int channels)
	{
		auto entries = std::make_unique<std::vector<StashEntry<T>>>(static_cast<size_t>(omp_get_max_threads()));
		for (auto& entry : *entries)
			entry.values.assign(static_cast<size_t>(std::max(channels, 0)), T{});
		return entries;
	}

	template <class Expensive, class Cheap>
	class StashTpl : public ExprBaseTpl<StashTpl<Expensive, Cheap>>, public StashBase, public StashGl
	{
	public:
		static constexpr bool kRunTimeTyped = Expensive::kRunTimeTyped;
		static constexpr bool kHasVariable = Expensive::kHasVariable || Cheap::kHasVariable;
		static constexpr int kLevel = std::max(Expensive::kLevel, Cheap::kLevel);

		StashTpl(const Expensive& expensive, const Cheap& cheap)
			: m_expensive(expensive)
			, m_cheap(cheap)
		{
			bindEntries();
		}
		StashTpl(const StashTpl& other)
			: ExprBaseTpl<StashTpl>()
			, StashBase()
			, StashGl(other)
			, m_expensive(other.m_expensive)
			, m_cheap(other.m_cheap)
		{
			bindEntries();
		}

		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d = m_expensive.imgDesc();
			d.channels = m_cheapChannels;
			return d;
		}
		int numImgs() const override { return m_expensive.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_expensive.deviceStrategy(); }
		GlExprInterface& expensiveExpression() override { return m_expensive; }
		const GlExprInterface& expensiveExpression() const override { return m_expensive; }
		GlExprInterface& cheapExpression() override { return m_cheap; }
		const GlExprInterface& cheapExpression() const override { return m_cheap; }

		auto convertToSharedImgExpr(int i) const
		{
			using CE = decltype(m_expensive.convertToSharedImgExpr(i));
			using CC = decltype(m_cheap.convertToSharedImgExpr(i));
			return StashTpl<CE, CC>(m_expensive.convertToSharedImgExpr(i), m_cheap.convertToSharedImgExpr(i));
		}
		template <class T>
		auto convertToMemImgExpr() const
		{
			using CE = decltype(m_expensive.template convertToMemImgExpr<T>());
			using CC = decltype(m_cheap.template convertToMemImgExpr<T>());
			return StashTpl<CE, CC>(m_expensive.template convertToMemImgExpr<T>(), m_cheap.template convertToMemImgExpr<T>());
		}

		double eval(std::int64_t index, const Position& p) const
		{
			const std::int64_t pixel = index / m_cheapChannels;
			StashEntry<double>& entry = threadEntry(*m_entries);
			if (entry.index != pixel)
			{
				entry.index = pixel;
				for (int c = 0; c < m_expensiveChannels; ++c)
					entry.values[static_cast<size_t>(c)] = m_expensive.eval(pixel * m_expensiveChannels + c, Position{p.x, p.y, p.z, c});
			}
			return m_cheap.eval(index, p);
		}

		/// The entries (for tests): a new node holds index -1 everywhere.
		const std::vector<StashEntry<double>>& entries() const { return *m_entries; }

	private:
		/// Every construction and copy gets its own entries, so copies never share cached values.
		void bindEntries()
		{
			m_expensiveChannels = m_expensive.imgDesc().channels;
			m_cheapChannels = std::max(1, m_cheap.imgDesc().channels);
			m_entries = makeStashEntries<double>(m_expensiveChannels);
			substituteStashVariables<double>(m_cheap, m_entries.get());
		}

		Expensive m_expensive;
		Cheap m_cheap;
		int m_expensiveChannels = 1;
		int m_cheapChannels = 1;
		std::unique_ptr<std::vector<StashEntry<double>>> m_entries;
	};
}
