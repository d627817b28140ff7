#pragma once
// Per-pixel choice: the then-expression (lhs) where the condition holds, the else-expression (rhs)
// elsewhere. On the CPU only the chosen branch is evaluated.
#include "host/lib/ImageMathNodes.h"
#include "imagemath/ExprBaseTpl.h"

namespace Kestrion::ImageMath::internal
{
	template <class Cond, class L, class R>
	class SelectTpl : public ExprBaseTpl<SelectTpl<Cond, L, R>>, public SelectBase, public SelectGl
	{
	public:
		static constexpr bool kRunTimeTyped = L::kRunTimeTyped || R::kRunTimeTyped;
		static constexpr bool kHasVariable = Cond::kHasVariable || L::kHasVariable || R::kHasVariable;
		static constexpr int kLevel = std::max({Cond::kLevel, L::kLevel, R::kLevel});

		SelectTpl(const Cond& condition, const L& lhs, const R& rhs)
			: m_condition(condition)
			, m_lhs(lhs)
			, m_rhs(rhs)
		{
			cacheConditionLayout();
		}
		template <class Source>
		SelectTpl(FrameFormOf frame, const Source& source)
			: m_condition(source.conditionExpr().convertToSharedImgExpr(frame.index))
			, m_lhs(source.lhsExpr().convertToSharedImgExpr(frame.index))
			, m_rhs(source.rhsExpr().convertToSharedImgExpr(frame.index))
		{
			cacheConditionLayout();
		}
		const Cond& conditionExpr() const { return m_condition; }
		const L& lhsExpr() const { return m_lhs; }
		const R& rhsExpr() const { return m_rhs; }

		int numImgs() const override { return std::max({m_condition.numImgs(), m_lhs.numImgs(), m_rhs.numImgs()}); }
		DeviceStrategy deviceStrategy() const override
		{
			return minStrategy(m_condition.deviceStrategy(), minStrategy(m_lhs.deviceStrategy(), m_rhs.deviceStrategy()));
		}
		GlExprInterface& lhs() override { return m_lhs; }
		const GlExprInterface& lhs() const override { return m_lhs; }
		GlExprInterface& rhs() override { return m_rhs; }
		const GlExprInterface& rhs() const override { return m_rhs; }
		GlExprInterface& condition() override { return m_condition; }
		const GlExprInterface& condition() const override { return m_condition; }

		auto convertToSharedImgExpr(int i) const
		{
			using C = decltype(m_condition.convertToSharedImgExpr(i));
			using CL = decltype(m_lhs.convertToSharedImgExpr(i));
			using CR = decltype(m_rhs.convertToSharedImgExpr(i));
			return SelectTpl<C, CL, CR>(FrameFormOf{i}, *this);
		}
		template <class T>
		auto convertToMemImgExpr() const
		{
			using C = decltype(m_condition.template convertToMemImgExpr<T>());
			using CL = decltype(m_lhs.template convertToMemImgExpr<T>());
			using CR = decltype(m_rhs.template convertToMemImgExpr<T>());
			return SelectTpl<C, CL, CR>(m_condition.template convertToMemImgExpr<T>(), m_lhs.template convertToMemImgExpr<T>(),
			                            m_rhs.template convertToMemImgExpr<T>());
		}

		/// The condition's first channel at the pixel decides for every channel.
		double eval(std::int64_t index, const Position& p) const
		{
			const std::int64_t conditionIndex = m_conditionChannels * ((static_cast<std::int64_t>(p.z) * m_conditionHeight + p.y) * m_conditionWidth + p.x);
			if (m_condition.eval(conditionIndex, Position{p.x, p.y, p.z, 0}) != 0.0)
				return m_lhs.eval(index, p);
			return m_rhs.eval(index, p);
		}

		template <class F>
		auto transformLeaves(const F& f) const
		{
			auto c = mapLeaves(m_condition, f);
			auto l = mapLeaves(m_lhs, f);
			auto r = mapLeaves(m_rhs, f);
			return SelectTpl<decltype(c), decltype(l), decltype(r)>(c, l, r);
		}

	private:
		void cacheConditionLayout()
		{
			const ImageDescriptor d = m_condition.imgDesc();
			m_conditionChannels = d.channels;
			m_conditionWidth = d.width;
			m_conditionHeight = d.height;
		}

		Cond m_condition;
		L m_lhs;
		R m_rhs;
		std::int64_t m_conditionChannels = 1;
		std::int64_t m_conditionWidth = 1;
		std::int64_t m_conditionHeight = 1;
	};
}
