#include "geometry/GeometryGeneratorParameterWrapper.h"

#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/GeometryGenerator.h"
#include "frame/sdk/SubProperty.h"
#include "geometry/RelativeTransformationSetupWrapper.h"
#include "host/core/StringUtils.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace Kestrion::CT
{
	namespace
	{
		using SetupProperty = SubProperty<RelativeTransformationSetupWrapper>;

		std::string words(const std::string& name) { return String::join(String::splitCamelCase(name), " "); }

		/// The frame number after the last "-" of a setup's name, read like std::stoi; none when
		/// the name has no "-" or the text is no number.
		std::optional<int> frameNumber(const std::string& name)
		{
			const size_t dash = name.rfind('-');
			if (dash == std::string::npos)
				return std::nullopt;
			try
			{
				return std::stoi(name.substr(dash + 1));
			}
			catch (const std::logic_error&)
			{
				return std::nullopt;
			}
		}

		/// Persistent indices of the selected frames, or none when every frame counts as selected.
		/// Setups follow persistent indices, selections follow positions: after frames were removed
		/// the two differ.
		std::optional<std::set<int>> selectedPersistentIndices(const SharedImageSet& set)
		{
			const Selection selection = set.selection();
			if (selection.empty())
				return std::nullopt;
			std::set<int> indices;
			for (int i : selection.indices(set.size()))
			{
				const auto* detector = DetectorDataComponent::get(set, i);
				indices.insert(detector ? detector->p_persistentIndexAndRange.value()[0] : i);
			}
			return indices;
		}

		void appendSetup(GeometryGeneratorParameterWrapper& wrapper, SetupProperty& setup)
		{
			const std::string prefix = words(setup.name()) + " ";
			RelativeTransformationSetupWrapper& s = setup.value();
			if (s.p_useIsoCenterParameters.value())
			{
				wrapper.append(std::make_unique<VectorParameterWrapper<Parameter<Eigen::Vector3d>>>(s.p_isoRotation, prefix + words(s.p_isoRotation.name())));
				wrapper.append(std::make_unique<VectorParameterWrapper<Parameter<Eigen::Vector3d>>>(s.p_isoCenterOffset, prefix + words(s.p_isoCenterOffset.name())));
			}
			else
				wrapper.append(std::make_unique<MatrixParameterWrapper<Parameter<Eigen::Matrix4d>>>(s.p_transformation, prefix + words(s.p_transformation.name())));
		}

		template <class T, template <class> class W>
		bool appendIf(GeometryGeneratorParameterWrapper& wrapper, ParameterBase* parameter)
		{
			auto* typed = dynamic_cast<Parameter<T>*>(parameter);
			if (typed)
				wrapper.append(std::make_unique<W<Parameter<T>>>(*typed));
			return typed != nullptr;
		}
	}

	GeometryGeneratorParameterWrapper::GeometryGeneratorParameterWrapper(SharedImageSet& set)
		: m_set(set)
	{
	}

	void GeometryGeneratorParameterWrapper::deserialize(const double* values)
	{
		ConeBeamMetadata* metadata = ConeBeamMetadata::get(m_set);
		if (metadata)
			metadata->delayGeneratorUpdateBegin();
		CombinedParameterWrapper::deserialize(values);
		if (metadata)
			metadata->delayGeneratorUpdateEnd();
	}

	std::unique_ptr<GeometryGeneratorParameterWrapper> GeometryGenerator::createParameterWrapper(SharedImageSet& set) const
	{
		auto wrapper = std::make_unique<GeometryGeneratorParameterWrapper>(set);
		const auto selected = selectedPersistentIndices(set);
		for (ParameterBase* parameter : parameters())
		{
			if (!parameter)
				continue;
			if (appendIf<double, ScalarParameterWrapper>(*wrapper, parameter) || appendIf<Eigen::Vector2d, VectorParameterWrapper>(*wrapper, parameter) ||
				appendIf<Eigen::Vector3d, VectorParameterWrapper>(*wrapper, parameter) || appendIf<Eigen::Matrix4d, MatrixParameterWrapper>(*wrapper, parameter))
				continue;
			auto* setup = dynamic_cast<SetupProperty*>(parameter);
			if (!setup)
				continue;
			const auto frame = frameNumber(setup->name());
			if (frame && selected && !selected->contains(*frame))
				continue;
			appendSetup(*wrapper, *setup);
		}
		return wrapper;
	}
}
