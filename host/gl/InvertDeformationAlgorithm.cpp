#include "host/gl/InvertDeformationAlgorithm.h"

#include "host/core/Log.h"
#include "host/gl/Deformation.h"
#include "host/gl/GlDenseDeformation.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <string>

namespace Kestrion
{
	InvertDeformationAlgorithm::InvertDeformationAlgorithm(const SharedImageSet& set)
		: m_set(set)
	{
	}

	InvertDeformationAlgorithm::InvertDeformationAlgorithm(const SharedImageSet& set, std::shared_ptr<const Deformation> deformation)
		: m_set(set)
		, m_deformation(std::move(deformation))
	{
	}

	InvertDeformationAlgorithm::~InvertDeformationAlgorithm() = default;

	void InvertDeformationAlgorithm::compute()
	{
		m_inverse.reset();
		m_residual = 0.0;
		const auto deformation = m_deformation ? m_deformation : m_set.deformation();
		if (!deformation)
		{
			m_status = Unusable;
			return;
		}
		if (dynamic_cast<const AffineDeformation*>(deformation.get()))
		{
			m_inverse = deformation->inverted();
			m_status = m_inverse ? Success : Error;
			return;
		}
		const SharedImage* frame = m_set.get(-1);
		const int iterations = p_iterations.value();
		if (!frame || !frame->descriptor().isValid() || iterations < 1)
		{
			Log::log(Log::Error, "InvertDeformationAlgorithm", iterations < 1 ? "\"iterations\" must be at least 1" : "No image to invert the deformation on");
			m_status = Unusable;
			return;
		}

		ImageDescriptor d = frame->descriptor();
		d.pixelType = PixelType::Float;
		d.channels = d.slices > 1 ? 3 : 2;
		d.shift = 0.0;
		d.scale = 1.0;
		auto mem = std::make_unique<TypedImage<float>>(d);
		const Eigen::Matrix4d toWorld = frame->matrixToWorld();
		const Eigen::Matrix4d fromWorld = toWorld.inverse();
		float* out = mem->data();
		const int channels = d.channels;
		double worst = 0.0;
		bool finite = true;
#pragma omp parallel for schedule(static) reduction(max : worst) reduction(&& : finite)
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d target = (toWorld * d.pixelToImage(Eigen::Vector3d(x, y, z)).homogeneous()).head<3>();
					Eigen::Vector3d q = target;
					for (int k = 0; k < iterations; ++k)
						q += target - deformation->transform(q);
					worst = std::max(worst, (deformation->transform(q) - target).norm());
					const Eigen::Vector3d p = (fromWorld * target.homogeneous()).head<3>();
					const Eigen::Vector3d u = (fromWorld * q.homogeneous()).head<3>() - p;
					finite = finite && u.allFinite();
					float* e = out + d.index(x, y, z);
					for (int c = 0; c < channels; ++c)
						e[c] = float(u[c]);
				}
		m_residual = worst;
		if (!finite)
		{
			Log::log(Log::Error, "InvertDeformationAlgorithm", "The deformation could not be inverted: the iteration diverged");
			m_status = Error;
			return;
		}
		if (worst > 0.01 * d.spacing.head(d.slices > 1 ? 3 : 2).minCoeff())
			Log::log(Log::Warning, "InvertDeformationAlgorithm",
			         "The inverse deformation misses by up to " + std::to_string(worst) + " mm after " + std::to_string(iterations) + " iterations");
		auto field = std::make_shared<SharedImage>(std::move(mem));
		field->setMatrixToWorld(toWorld);
		m_inverse = std::shared_ptr<Deformation>(GlDenseDeformation::createFrom(std::move(field)).release());
		m_status = m_inverse ? Success : Error;
	}
}
