/*
 * Maps parameters to consecutive doubles in a buffer the caller provides. Each wrapper reads or
 * writes exactly dim() values from the pointer it is given, and a combined wrapper advances that
 * pointer from child to child. The order of the children therefore fixes the layout, and name()
 * follows the same order. Clones are separate wrapper objects that still refer to the same
 * parameters, so these must outlive every wrapper and clone.
 */
#pragma once
// Numeric parameters presented as one flat vector of doubles, so that an optimiser can read the
// current values, propose new ones and write them back. Writing goes through setValue, so every
// real change is announced as usual. Wrappers point at their parameters without owning them.
#include "frame/sdk/Parameter.h"

#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
	class ParameterWrapperBase
	{
	public:
		virtual ~ParameterWrapperBase() = default;
		virtual int dim() const = 0;
		virtual void deserialize(const double* values) = 0;
		virtual void serialize(double* values) const = 0;
		virtual std::string name(int index) const = 0;
		virtual std::unique_ptr<ParameterWrapperBase> clone() const = 0;

		std::vector<double> values() const
		{
			// serialize() gets no length and checks none, so the buffer must already have dim()
			// elements.
			std::vector<double> v(static_cast<size_t>(dim()));
			serialize(v.data());
			return v;
		}
	};

	namespace ParameterWrapperDetail
	{
		template <class P>
		class Single : public ParameterWrapperBase
		{
		public:
			// An empty name falls back to the parameter's name at this moment; the wrapper keeps
			// its own copy, so later renaming does not reach it.
			Single(P& parameter, std::string name = {})
				: m_name(name.empty() ? parameter.name() : std::move(name))
				, m_parameter(&parameter)
			{
			}

		protected:
			std::string m_name;
			P* m_parameter;
		};
	}

	template <class P>
	class ScalarParameterWrapper : public ParameterWrapperDetail::Single<P>
	{
	public:
		using ParameterWrapperDetail::Single<P>::Single;
		int dim() const override { return 1; }
		// The conversion follows the value type: for an int parameter, 2.9 is written as 2.
		void deserialize(const double* v) override { this->m_parameter->setValue(typename P::ValueType(v[0])); }
		void serialize(double* v) const override { v[0] = double(this->m_parameter->value()); }
		std::string name(int) const override { return this->m_name; }
		// Copies the pointer, not the parameter, so writing through the clone changes the same
		// parameter.
		std::unique_ptr<ParameterWrapperBase> clone() const override { return std::make_unique<ScalarParameterWrapper>(*this); }
	};

	/// Vectors and matrices; coordinates in row-major order.
	template <class P>
	class MatrixLikeParameterWrapper : public ParameterWrapperDetail::Single<P>
	{
		using T = typename P::ValueType;

	public:
		using ParameterWrapperDetail::Single<P>::Single;
		// Needs a type whose rows and columns are both fixed at compile time; a 3 x 4 matrix takes
		// 12 values.
		int dim() const override { return int(T::RowsAtCompileTime * T::ColsAtCompileTime); }
		void deserialize(const double* v) override
		{
			// The matrix is filled completely before the single setValue call, so no listener sees
			// it half written.
			T m;
			for (int r = 0; r < T::RowsAtCompileTime; ++r)
				for (int c = 0; c < T::ColsAtCompileTime; ++c)
					m(r, c) = v[r * T::ColsAtCompileTime + c];
			this->m_parameter->setValue(m);
		}
		void serialize(double* v) const override
		{
			const T& m = this->m_parameter->value();
			for (int r = 0; r < T::RowsAtCompileTime; ++r)
				for (int c = 0; c < T::ColsAtCompileTime; ++c)
					v[r * T::ColsAtCompileTime + c] = m(r, c);
		}
		std::string name(int index) const override
		{
			// Inverts the row-major index: in a 3 x 4 matrix, index 6 gives row 6 / 4 = 1 and
			// column 6 % 4 = 2, so "(1,2)". A single column needs only "[index]".
			if constexpr (T::ColsAtCompileTime == 1)
				return this->m_name + "[" + std::to_string(index) + "]";
			else
				return this->m_name + "(" + std::to_string(index / T::ColsAtCompileTime) + "," + std::to_string(index % T::ColsAtCompileTime) + ")";
		}
		std::unique_ptr<ParameterWrapperBase> clone() const override { return std::make_unique<MatrixLikeParameterWrapper>(*this); }
	};

	template <class P>
	using VectorParameterWrapper = MatrixLikeParameterWrapper<P>;
	template <class P>
	using MatrixParameterWrapper = MatrixLikeParameterWrapper<P>;

	class CombinedParameterWrapper : public ParameterWrapperBase
	{
	public:
		CombinedParameterWrapper() = default;
		CombinedParameterWrapper(const CombinedParameterWrapper&) = delete;
		CombinedParameterWrapper& operator=(const CombinedParameterWrapper&) = delete;

		/// Appends a clone of each wrapper; the caller keeps its own.
		void addParamWrapper(const std::vector<std::unique_ptr<ParameterWrapperBase>>& wrappers)
		{
			// Null entries are skipped and take no place in the layout.
			for (const auto& w : wrappers)
				if (w)
					m_children.push_back(w->clone());
		}
		void addParamWrapper(const ParameterWrapperBase& wrapper) { m_children.push_back(wrapper.clone()); }

		int dim() const override
		{
			int n = 0;
			for (const auto& c : m_children)
				n += c->dim();
			return n;
		}
		void deserialize(const double* v) override
		{
			// Children are written one after another: while an early child announces its change,
			// the later ones still hold their old values.
			for (const auto& c : m_children)
			{
				c->deserialize(v);
				v += c->dim();
			}
		}
		void serialize(double* v) const override
		{
			for (const auto& c : m_children)
			{
				c->serialize(v);
				v += c->dim();
			}
		}
		std::string name(int index) const override
		{
			for (const auto& c : m_children)
			{
				// With children of 3 and 2 values, index 4 is not below 3, becomes 1, and names
				// the second value of the second child. An index past the end gives an empty name.
				if (index < c->dim())
					return c->name(index);
				index -= c->dim();
			}
			return {};
		}
		std::unique_ptr<ParameterWrapperBase> clone() const override
		{
			// The copy constructor is deleted, so the copy starts empty and clones each child.
			auto copy = std::make_unique<CombinedParameterWrapper>();
			copy->addParamWrapper(m_children);
			return copy;
		}
		const std::vector<std::unique_ptr<ParameterWrapperBase>>& children() const { return m_children; }

	protected:
		std::vector<std::unique_ptr<ParameterWrapperBase>> m_children;
	};
}
