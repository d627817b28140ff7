#pragma once
// A set of selected frame indices. Three forms: None (nothing selected), Regular (every step-th
// index from begin up to, not including, end) and Irregular (a sorted list without duplicates).
//
// Policies for an empty selection (the none-policy of isSelected and indices):
//   0 NoneSelectsNothing, 1 NoneSelectsFirst (index 0 only), 2 NoneSelectsAll.
#include "host/core/Configurable.h"

#include <variant>
#include <vector>

namespace Kestrion
{
	class Selection : public Configurable
	{
	public:
		enum NonePolicy : int
		{
			NoneSelectsNothing = 0,
			NoneSelectsFirst = 1,
			NoneSelectsAll = 2
		};

		struct None
		{
			bool operator==(const None&) const = default;
		};
		struct Regular
		{
			int begin = 0;
			int end = 0; ///< exclusive
			int step = 1;
			bool operator==(const Regular&) const = default;
		};
		struct Irregular
		{
			std::vector<int> indices; ///< sorted, unique, non-negative
			bool operator==(const Irregular&) const = default;
		};
		using Form = std::variant<None, Regular, Irregular>;

		Selection() = default;
		Selection(const Selection&) = default;
		Selection(Selection&&) = default;
		Selection& operator=(const Selection&) = default;
		Selection& operator=(Selection&&) = default;
		~Selection() override = default;
		/// Irregular selection of the given indices (negative ones dropped, sorted, duplicates removed).
		explicit Selection(std::vector<int> indices);

		/// Every index in [0, n).
		static Selection fromAll(int n);
		static Selection fromRange(int begin, int end, int step = 1);

		const Form& form() const { return m_form; }
		bool isNone() const { return std::holds_alternative<None>(m_form); }
		/// Number of selected indices (0 for None).
		int size() const;
		bool empty() const { return size() == 0; }

		bool isSelected(int index, int nonePolicy = NoneSelectsNothing) const;
		/// First and last selected index, -1 when nothing is selected.
		int first() const;
		int last() const;
		/// Selected indices below n in ascending order; an empty selection answers by `nonePolicy`.
		std::vector<int> indices(int n, int nonePolicy = NoneSelectsNothing) const;

		void clear() { m_form = None{}; }
		/// Selects only `index`; a negative index clears the selection.
		void setSingle(int index);
		/// Selects every step-th index of [begin, end); false (and nothing changed) for begin < 0
		/// or step < 1. An empty range clears the selection.
		bool setRange(int begin, int end, int step = 1);
		void setIndices(std::vector<int> indices);

		bool operator==(const Selection& other) const;

	private:
		Form m_form = None{};
	};
}
