#pragma once
// Named poses of a data object's images, kept with the object: the reference poses ("original",
// one 4 x 4 matrix per image) and a list of named entries, each a list of one matrix per image,
// in the order they were appended (a name may occur more than once; the newest counts). Saved in
// data files as the parameter "original" and one "Pose" block per entry ("name", "matrices").
#include "host/lib/DataComponent.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <optional>
#include <string>
#include <vector>

namespace Kestrion
{
	class TransformationStashDataComponent : public DataComponent<TransformationStashDataComponent>
	{
	public:
		using MatrixList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;
		struct Entry
		{
			std::string name;
			MatrixList matrices;
			bool operator==(const Entry& other) const = default;
		};

		TransformationStashDataComponent() = default;
		TransformationStashDataComponent(const TransformationStashDataComponent&) = default;
		TransformationStashDataComponent& operator=(const TransformationStashDataComponent&) = default;
		bool operator==(const TransformationStashDataComponent& other) const;

		std::string id() const override { return "TransformationStashDataComponent"; }
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		const MatrixList& original() const { return m_original; }
		void setOriginal(const MatrixList& matrices) { m_original = matrices; }
		void append(const MatrixList& matrices, const std::string& name) { m_entries.push_back({name, matrices}); }
		const std::vector<Entry>& entries() const { return m_entries; }
		/// The newest entry of that name.
		std::optional<MatrixList> get(const std::string& name) const;
		void clear();

	private:
		MatrixList m_original;
		std::vector<Entry> m_entries;
	};
}
