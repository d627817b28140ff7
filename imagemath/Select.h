#pragma once
// Per-pixel choice: the then-expression (lhs) where the condition holds, the else-expression (rhs)
// elsewhere. On the CPU only the chosen branch is evaluated.
#include "host/lib/ImageMathNodes.h"
#include "imagemath/ExprBaseTpl.h"

namespace Kestrion::ImageMath::internal
{
	/// The condition's first channel at the pixel decides for every channel; `channels`, `width`
	/// and `height` are the condition's.
	template <class Cond, class L, class R>
	double selectValue(const Cond& condition, const L& lhs, const R& rhs, std::int64_t channels, std::int64_t width, std::int64_t height, std::int64_t index,
	                   const Position& p)
	{
		const std::int64_t conditionIndex = channels * ((static_cast<std::int64_t>(p.z) * height + p.y) * width + p.x);
		if (condition.eval(conditionIndex, Position{p.x, p.y, p.z, 0}) != 0.0)
			return lhs.eval(index, p);
		return rhs.eval(index, p);
	}

	/// Assignment-loop kernel of a selection (see cpuKernelOf), with the source node's condition layout.
	template <class Cond, class L, class R>
	struct SelectKernel
	{
		Cond condition;
		L lhs;
		R rhs;
		std::int64_t channels, width, height;
		double eval(std::int64_t index, const Position& p) const { return selectValue(condition, lhs, rhs, channels, width, height, index, p); }
	};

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

		/// The kernel takes this node's condition layout: a CPU form's condition has the same
		/// sizes and channels as the frame form's.
		template <class T>
		auto cpuKernel() const
		{
			using C = decltype(cpuKernelOf<T>(m_condition));
			using CL = decltype(cpuKernelOf<T>(m_lhs));
			using CR = decltype(cpuKernelOf<T>(m_rhs));
			return SelectKernel<C, CL, CR>{cpuKernelOf<T>(m_condition), cpuKernelOf<T>(m_lhs), cpuKernelOf<T>(m_rhs), m_conditionChannels, m_conditionWidth,
			                               m_conditionHeight};
		}
		double eval(std::int64_t index, const Position& p) const
		{
			return selectValue(m_condition, m_lhs, m_rhs, m_conditionChannels, m_conditionWidth, m_conditionHeight, index, p);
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
