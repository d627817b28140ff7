#pragma once
// Adds a smooth rigid motion to the geometry of a nested generator. The motion is a host motion
// model ("motionModel") over the frames of the acquisition; its control points are parameters of
// this generator, so that users and the geometry optimisation edit them: the rigid transformation
// "controlPointTransform-j" of each of the model's b pose control points and the location
// "controlPointLocation-j" of each of its c optimised locations. Frame i moves by the model's
// transformation of its persistent index, in world or in detector coordinates
// ("transformationConfig").
//
// Whenever the model signals a change, the lists are brought in line with it: a list that grows
// is rebuilt (transformations return to the identity), one that shrinks loses its tail, and every
// location returns to even spacing (j + 1) / (c + 1).
#include "frame/sdk/Parameter.h"
#include "geometry/RelativeGeneratorMixin.h"
#include "geometry/RelativeTransformationSetupWrapper.h"
#include "host/lib/MotionModel.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Kestrion::CT
{
	class MotionModelGenerator : public detail::RelativeGeneratorMixin<GeometryGenerator>
	{
	public:
		using TransformParameter = Parameter<Eigen::Matrix4d>;
		using LocationParameter = Parameter<double>;

		/// No nested generator; a model over one frame with its control points at the identity.
		MotionModelGenerator();
		/// Over a clone of the set's selected generator (a snapshot without one), with a model over
		/// the set's frames.
		explicit MotionModelGenerator(const SharedImageSet& set);
		MotionModelGenerator(const MotionModelGenerator& other);
		~MotionModelGenerator() override;

		std::unique_ptr<GeometryGenerator> clone() const override;
		std::string id() const override { return "MotionModelGenerator"; }

		/// "transformationConfig", then "motionModel" (which brings the lists in line), then the
		/// transformations, then the nested generator and every other parameter.
		void configure(const Properties* p) override;
		/// The hidden count "numTransformationSetups" (= b), then the generator base's configuration.
		void configuration(Properties* p) const override;

		const std::vector<std::unique_ptr<TransformParameter>>& controlPointTransforms() const { return m_controlPointTransforms; }
		const std::vector<std::unique_ptr<LocationParameter>>& controlPointLocations() const { return m_controlPointLocations; }
		const MotionModel& motionModel() const { return m_motionModel.value(); }

		SubProperty<RelativeTransformationConfig> m_transformationConfig{"transformationConfig"};
		/// Computing a frame applies the control points to the model, hence mutable.
		mutable SubProperty<MotionModel> m_motionModel{"motionModel", 1};

	protected:
		/// A frame whose persistent index lies outside the model keeps the nested record (logged).
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const override;
		/// Everything that changes the records: the nested generators, the transformation config,
		/// the model's settings and frame count, the control-point transformations (relative 1e-8)
		/// and locations.
		bool isEqual(const GeometryGenerator& other) const override;

	private:
		std::unique_ptr<TransformParameter> makeTransform(size_t j);
		std::unique_ptr<LocationParameter> makeLocation(size_t j, double value);
		void connectModel();
		void onModelChanged();
		/// The parameter vector of the model from the control-point parameters.
		std::vector<double> modelParameters() const;

		std::vector<std::unique_ptr<TransformParameter>> m_controlPointTransforms;
		std::vector<std::unique_ptr<LocationParameter>> m_controlPointLocations;
	};
}
