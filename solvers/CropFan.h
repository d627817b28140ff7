#pragma once
// The field of view of a circular cone-beam acquisition as an expression leaf over a volume: 1
// where a voxel is reconstructable, 0 elsewhere, so that volume x leaf crops the volume.
//
// The orbit is read from the projections: the point nearest to all central rays is its centre,
// the normal of the plane the central rays span is its axis (z, turned towards world +z), and the
// mean elevation angles of the rays through two opposite detector edge midpoints bound the cone.
// A voxel at distance r from the axis and height z is seen from the nearest source position under
// Phi = atan2(z, D - r), D the source-to-isocentre distance; the mode chooses which cone bounds
// apply, and a non-zero radius factor adds r <= radius * 0.5 * max(volume extent x, y).
//
// On the GPU the rule is generated GLSL over two uniforms of the projections' geometry tagger and
// four of the leaf. The CPU evaluation applies the same rule in double precision, so a volume
// without a GPU copy is cropped too rather than passing unchanged; the two differ only for voxels
// on the boundary.
//
// The projections must determine the orbit: at least two frames whose central rays are not all
// parallel. checkGeometry() says whether they do; with a geometry that does not, the uniforms are
// not finite and the crop is meaningless, so callers check first.
//
// One generated shader holds at most one crop leaf: the shader variable "coordGeom" carries no
// leaf name.
#include "geometry/ProjectiveGeometryImageMathLeaf.h"
#include "host/lib/ImageDescriptor.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ExprBaseTpl.h"
#include "solvers/CropFanModes.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Kestrion::CT
{
	namespace CropFanDetail
	{
		/// The orbit's geometry-centre frame: columns u, v, axis and centre (world mm).
		struct OrbitFrame
		{
			Eigen::Matrix4d centerToWorld = Eigen::Matrix4d::Identity();
			/// Whether the central rays determine a centre (finite, non-singular system).
			bool determined = false;
		};
		OrbitFrame orbitFrame(const SharedImageSet& projections);

		/// Mean elevation angles (PhiMin, PhiMax) of the two detector edge rays over all frames;
		/// not-a-number without frames.
		Eigen::Vector2d coneAngles(const SharedImageSet& projections);

		/// The rule of one volume, the same on both devices.
		struct Rule
		{
			Eigen::Matrix4d textureToGeometry = Eigen::Matrix4d::Identity();
			double sourcePatDistance = 0.0;
			double phiMin = 0.0;
			double phiMax = 0.0;
			double cropRadius = 0.0;
			int mode = CropFanModes::BOTH;
			bool useRadius = false;

			/// 1 inside, 0 outside, for a texture coordinate of the volume; 1 for an unknown mode.
			double value(const Eigen::Vector3d& tc) const;
		};
	}

	class CropFan : public ProjectiveGeometryImageMathLeaf,
	                public ImageMath::ExprBaseTpl<CropFan>,
	                public ImageMath::ExprInterface,
	                public ImageMath::internal::GlExprInterface
	{
	public:
		using Mode = CropFanModes::CropFanMode;
		static constexpr bool kRunTimeTyped = false;
		static constexpr bool kHasVariable = false;
		static constexpr int kLevel = 0;

		/// The projections must outlive the leaf and its copies.
		CropFan(const SharedImageSet& projections, const ImageDescriptorWorld& volume, Mode mode, double radius);

		ImageDescriptor imgDesc() const override { return m_volume.descriptor; }
		int numImgs() const override { return m_set.size(); }
		ImageMath::DeviceStrategy deviceStrategy() const override { return ImageMath::FollowData; }

		/// Every output frame shares the rule; it is derived once, on the thread that splits a set
		/// assignment into frames (CPU frames are then evaluated on workers).
		CropFan convertToSharedImgExpr(int) const;
		template <class U>
		CropFan convertToMemImgExpr() const
		{
			return convertToSharedImgExpr(0);
		}
		/// The rule at the centre of voxel p.
		double eval(std::int64_t, const ImageMath::internal::Position& p) const
		{
			const ImageDescriptor& d = m_volume.descriptor;
			return m_rule->value(Eigen::Vector3d((p.x + 0.5) / d.width, (p.y + 0.5) / d.height, (p.z + 0.5) / d.slices));
		}

		/// Whether the projections determine the field of view; an error in the log when not.
		bool checkGeometry() const;
		CropFanDetail::Rule rule() const;

		Mode mode() const { return m_mode; }
		double radius() const { return m_radius; }
		/// The GLSL name ("CropFan" and a number) once tagged, else empty.
		const std::string& name() const { return m_name; }

		// GL side
		std::string evalString(bool tag) const override;
		void tagAndAssignNames(ImageMath::internal::TaggingMap& tags, ImageMath::internal::CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& text, std::vector<int>& indices, const std::string& prefix) const override;
		/// Sets the leaf's uniforms (and the tagger's when it owns it); 3.
		int setArguments(ImageMath::UniformSink& program, std::vector<int>& indices, const std::string& prefix) const override;
		std::vector<GlExprInterface*> children() override { return {}; }
		std::vector<const GlExprInterface*> children() const override { return {}; }

		/// Registers the orbit's two uniforms with the tagger.
		void initTagger(const GeometryTagger& tagger, const ImageDescriptor& volume) const;

	private:
		double cropRadiusMm() const;

		ImageDescriptorWorld m_volume;
		Mode m_mode;
		double m_radius;
		mutable std::string m_name;
		std::shared_ptr<const CropFanDetail::Rule> m_rule;
	};
}
