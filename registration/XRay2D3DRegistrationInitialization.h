#pragma once
// A way of finding a first volume pose for the X-ray 2D/3D registration before it optimises:
// from annotations (key points, target points and directions) or from a caller's own method. A
// strategy answers with a rotation centre (volume coordinates, mm) and a transformation T; the
// registration then replaces the shots' iso-matrix by iso * T^-1 and moves the rotation centre
// there. An empty answer means the strategy cannot initialise now. A strategy may place box masks
// on the shots through the mask editor, and may weigh candidate geometries through penalty().
#include "host/core/Configurable.h"

#include <Eigen/Core>

#include <optional>

namespace Kestrion
{
	class MaskEditor;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamGeometry;

	struct XRay2D3DRegistrationInitializationResult
	{
		/// Volume coordinates in mm.
		Eigen::Vector3d rotationCenter = Eigen::Vector3d::Zero();
		Eigen::Matrix4d transformation = Eigen::Matrix4d::Identity();
	};

	class XRay2D3DRegistrationInitialization : public Configurable
	{
	public:
		using Result = XRay2D3DRegistrationInitializationResult;

		~XRay2D3DRegistrationInitialization() override = default;

		/// Estimates the volume pose for the shots' legacy geometry; empty when it cannot.
		virtual std::optional<Result> initialize(ConeBeamGeometry& geometry, SharedImageSet& shots, const SharedImageSet& volume, MaskEditor* maskEditor) = 0;
		/// Whether the strategy has what initialize needs.
		virtual bool canInitialize() const = 0;
		/// Factor on the registration cost of a candidate geometry; 1 unless a strategy says otherwise.
		virtual double penalty(const ConeBeamGeometry& geometry)
		{
			(void)geometry;
			return 1.0;
		}

	protected:
		/// Configuration of the registered parameters where a name "Block/key" stands for the
		/// entry "key" of the sub-block "Block" (the "Volume" and "Shot<i>" annotation blocks).
		void configureBlockParameters(const Properties* p);
		void blockParameterConfiguration(Properties* p) const;
	};
}
