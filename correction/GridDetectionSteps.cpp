// Grid orientation and pitch, bead detection and bead refinement of the grid-based distortion
// correction.
#include "correction/GridBasedDistortionCorrection.h"

#include "host/core/Log.h"
#include "host/gui/LandmarksToImageAlgorithm.h"
#include "host/gui/PointCloud.h"
#include "host/lib/ImageRegistration.h"
#include "host/lib/MorphologicalOperationsAlgorithm.h"
#include "host/lib/Progress.h"
#include "projectors/RadonTransformAlgorithm.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

namespace Kestrion::CT
{
	namespace
	{
		void logGridError(const std::string& message)
		{
			Log::log(Log::Error, "", message);
		}

		/// The strongest line of a sinogram (rows are angles, columns signed offsets in mm from the
		/// transformed frame's centre): the angle whose offset profile varies most, and the offset
		/// of that profile's maximum.
		struct RadonLine
		{
			int row = 0;
			double offset = 0.0;
			double angle = 0.0;
		};

		std::optional<RadonLine> getBestRadonLine(const SharedImage& sinogram, double minimumAngle, double stepAngle)
		{
			const auto* mem = TypedImage<float>::cast(sinogram.mem());
			if (!mem)
			{
				logGridError("Failed to get transformed bead image as float image");
				return std::nullopt;
			}
			const int bins = mem->width(), angles = mem->height();
			int best = 0;
			double bestScore = -1.0;
			for (int r = 0; r < angles; ++r)
			{
				float sum = 0.0f;
				for (int b = 0; b < bins; ++b)
					sum += mem->at(b, r);
				const float mean = sum / float(bins);
				float score = 0.0f;
				for (int b = 0; b < bins; ++b)
					score += (mem->at(b, r) - mean) * (mem->at(b, r) - mean);
				if (double(score) > bestScore)
				{
					bestScore = double(score);
					best = r;
				}
			}
			int peak = 0;
			for (int b = 1; b < bins; ++b)
				if (mem->at(b, best) > mem->at(peak, best))
					peak = b;
			RadonLine line;
			line.row = best;
			line.angle = minimumAngle + best * stepAngle;
			line.offset = (peak - (bins - 1) / 2) * mem->descriptor().spacing.x();
			return line;
		}

		std::vector<float> radonProfile(const SharedImage& sinogram, int row)
		{
			const auto* mem = TypedImage<float>::cast(sinogram.mem());
			std::vector<float> profile(static_cast<size_t>(mem->width()));
			for (int b = 0; b < mem->width(); ++b)
				profile[size_t(b)] = mem->at(b, row);
			return profile;
		}

		double pixelsPerWorld(const SharedImage& frame)
		{
			return std::sqrt(std::abs(frame.descriptorWorld().worldToPixelMatrix().topLeftCorner<2, 2>().determinant()));
		}

		/// The bead image the grid search transforms. Closing minus frame is positive nearly
		/// everywhere (the noise), and the transform spreads every non-zero pixel into every angle,
		/// so that the noise costs nine tenths of the time while it adds no more than a level to
		/// the line sums. Such an image is searched with its tenth-highest level subtracted and
		/// what is below it cleared: the beads cover a few hundredths of a frame, so this keeps
		/// every bead pixel that stands out of the noise. A sparse image (drawn detections) is
		/// searched as it is.
		std::shared_ptr<SharedImage> sparseForGridSearch(const std::shared_ptr<SharedImage>& bead)
		{
			const auto* mem = TypedImage<float>::cast(bead->mem());
			if (!mem)
				return bead;
			std::vector<float> positive;
			positive.reserve(size_t(mem->elementCount()));
			for (std::int64_t e = 0; e < mem->elementCount(); ++e)
				if ((*mem)[e] > 0.0f)
					positive.push_back((*mem)[e]);
			if (4 * std::int64_t(positive.size()) < mem->elementCount())
				return bead;
			const auto tenth = positive.begin() + std::ptrdiff_t(positive.size() * 9 / 10);
			std::nth_element(positive.begin(), tenth, positive.end());
			const float level = *tenth;
			std::shared_ptr<SharedImage> sparse(bead->clone());
			auto* out = TypedImage<float>::cast(sparse->mem());
			for (std::int64_t e = 0; e < out->elementCount(); ++e)
				(*out)[e] = std::max((*out)[e] - level, 0.0f);
			sparse->setDirtyMem();
			return sparse;
		}

		constexpr int s_shortestPeriod = 51;
		constexpr int s_longestPeriod = 340;
	}

	int GridBasedDistortionCorrection::gridPeriod(const std::vector<float>& profile, std::vector<double>* magnitudes)
	{
		int best = s_shortestPeriod;
		double bestMagnitude = -1.0;
		if (magnitudes)
			magnitudes->clear();
		for (int T = s_shortestPeriod; T <= s_longestPeriod; ++T)
		{
			std::complex<double> X = 0.0;
			for (size_t k = 0; k < profile.size(); ++k)
				X += double(profile[k]) * std::exp(std::complex<double>(0.0, -6.283185307179586 * double(k) / T));
			const double magnitude = std::abs(X);
			if (magnitudes)
				magnitudes->push_back(magnitude);
			if (magnitude > bestMagnitude)
			{
				bestMagnitude = magnitude;
				best = T;
			}
		}
		return best;
	}

	void GridBasedDistortionCorrection::startGridParams()
	{
		m_radonImages = std::make_unique<SharedImageSet>();
		m_gridTransforms.assign(m_workingDescriptors.size(), std::nullopt);
	}

	int GridBasedDistortionCorrection::measuredKernelSize() const
	{
		std::vector<double> radii = m_detections ? computeMedianRadii(*m_detections) : std::vector<double>{};
		double m = 0.0;
		if (!radii.empty())
		{
			std::sort(radii.begin(), radii.end());
			m = radii[radii.size() / 2];
		}
		const double s = m_workingDescriptors.empty() ? 0.0 : std::sqrt(std::abs(m_workingDescriptors[0].worldToPixelMatrix().topLeftCorner<2, 2>().determinant()));
		return int(std::ceil(1.2 * s * m));
	}

	int GridBasedDistortionCorrection::getGridParams()
	{
		// Without bead images at hand (a grid detection outside debug mode keeps none), the
		// detection modes make each frame's again, one at a time: drawn from the detections, or
		// by closing with the kernel of the measured beads.
		const int mode = p_beadDetectionMode.value();
		const bool kept = m_beadImages && !m_beadImages->empty();
		if (!kept && (mode == None || m_workingDescriptors.empty()))
		{
			logGridError("Missing bead image");
			return 1;
		}
		startGridParams();
		const int frames = kept ? m_beadImages->size() : int(m_workingDescriptors.size());
		const int kernel = m_detections ? measuredKernelSize() : 15;
		auto made = !kept && p_debugMode.value() ? std::make_unique<SharedImageSet>() : nullptr;
		for (int i = 0; i < frames; ++i)
		{
			const std::shared_ptr<SharedImage> bead = kept ? m_beadImages->getShared(i) : mode == HoughTransform ? houghBeadImage(i) : closingBeadImage(i, kernel);
			if (!bead)
			{
				logGridError("Missing bead image");
				return 1;
			}
			if (const int status = gridParamsOfFrame(i, bead))
				return status;
			if (made)
				made->add(bead);
		}
		if (made)
			m_beadImages = std::move(made);
		m_working.reset();
		m_workingIndex = -1;
		gridChanged.emitSignal();
		return 0;
	}

	int GridBasedDistortionCorrection::gridParamsOfFrame(int i, const std::shared_ptr<SharedImage>& beadFrame)
	{
		{
			if (m_detections && i < int(m_detections->size()))
				for (BeadDetection& d : (*m_detections)[size_t(i)])
					d.gridIndex.reset();
			const SharedImage& bead = *beadFrame;
			const Eigen::Vector3d spacing = bead.descriptor().spacing;
			if (spacing.x() != spacing.y())
			{
				logGridError("Non-isotropic spacing detected");
				return 1;
			}
			SharedImageSet one;
			one.add(sparseForGridSearch(beadFrame));
			RadonTransformAlgorithm radon(one);
			// Bead images are dark apart from the beads: spreading the bright pixels is far
			// cheaper than integrating along every ray.
			radon.setPixelDriven(true);
			auto run = [&](double minimum, double maximum, double step) -> std::unique_ptr<SharedImageSet> {
				radon.p_maximumAngle.setValue(maximum);
				radon.p_minimumAngle.setValue(minimum);
				radon.p_stepAngle.setValue(step);
				radon.compute();
				OwningDataList out = radon.takeOutput();
				auto sinogram = out.extractFirst<SharedImageSet>();
				if (!sinogram || sinogram->empty())
				{
					logGridError("Radon transform failed for image " + std::to_string(i));
					return nullptr;
				}
				return sinogram;
			};

			auto coarse = run(0.0, 180.0, 0.5);
			if (!coarse)
				return 1;
			// Every frame's sinogram is kept only for debug mode, which hands them out.
			if (p_debugMode.value())
				m_radonImages->add(coarse->getShared(0));
			const auto line1 = getBestRadonLine(*coarse->get(0), 0.0, 0.5);
			if (!line1)
			{
				logGridError("Radon transform line fitting failed");
				return 1;
			}
			auto fine1 = run(line1->angle - 5.0, line1->angle + 5.0, 0.05);
			if (!fine1)
				return 1;
			const auto line2 = getBestRadonLine(*fine1->get(0), line1->angle - 5.0, 0.05);
			if (!line2)
			{
				logGridError("Radon transform line fitting failed");
				return 1;
			}
			const double a1 = line2->angle, d1 = line2->offset;
			const std::vector<float> P1 = radonProfile(*fine1->get(0), line2->row);

			auto fine2 = run(a1 + 90.0 - 5.0, a1 + 90.0 + 5.0, 0.05);
			if (!fine2)
				return 1;
			const auto line3 = getBestRadonLine(*fine2->get(0), a1 + 90.0 - 5.0, 0.05);
			if (!line3)
			{
				logGridError("Radon transform line fitting failed");
				return 1;
			}
			const double a2 = line3->angle, d2 = line3->offset;
			const std::vector<float> P2 = radonProfile(*fine2->get(0), line3->row);

			std::vector<float> p(P2.size());
			for (size_t k = 0; k < p.size(); ++k)
				p[k] = (k < P1.size() ? P1[k] : 0.0f) + P2[k];
			std::vector<double> magnitudes;
			const int period = gridPeriod(p, &magnitudes);

			m_debugPlotPeriods = std::make_unique<Tensor<1>>(magnitudes.size());
			m_debugPlotValues = std::make_unique<Tensor<1>>(magnitudes.size());
			{
				Tensor<1>::Access periods(*m_debugPlotPeriods), values(*m_debugPlotValues);
				for (size_t k = 0; k < magnitudes.size(); ++k)
				{
					periods.data()[k] = double(s_shortestPeriod + int(k));
					values.data()[k] = magnitudes[k];
				}
			}
			if (p_debugMode.value())
				debugDataChanged.emitSignal();

			// The sinogram's line at angle a and offset s is {x cos a + y sin a = s} in the bead
			// image's centred coordinates (mm). Lattice index (0, 0) sits where the two strongest
			// lines cross; its steps run along the first line and at a right angle to it.
			const double r1 = a1 * std::numbers::pi / 180.0, r2 = a2 * std::numbers::pi / 180.0;
			Eigen::Matrix2d normals;
			normals << std::cos(r1), std::sin(r1), std::cos(r2), std::sin(r2);
			const Eigen::Vector2d origin = normals.inverse() * Eigen::Vector2d(d1, d2);
			const double pitch = period * std::min(spacing.x(), spacing.y());
			const Eigen::Vector2d along(-std::sin(r1), std::cos(r1));
			const Eigen::Vector2d across(-along.y(), along.x());
			Eigen::Matrix3d latticeToImage = Eigen::Matrix3d::Identity();
			latticeToImage.block<2, 1>(0, 0) = pitch * along;
			latticeToImage.block<2, 1>(0, 1) = pitch * across;
			latticeToImage.block<2, 1>(0, 2) = origin;
			const Eigen::Matrix4d& toWorld = bead.matrixToWorld();
			Eigen::Matrix3d imageToWorld;
			imageToWorld << toWorld(0, 0), toWorld(0, 1), toWorld(0, 3), toWorld(1, 0), toWorld(1, 1), toWorld(1, 3), 0.0, 0.0, 1.0;
			if (i < int(m_gridTransforms.size()))
				m_gridTransforms[size_t(i)] = imageToWorld * latticeToImage;
		}
		return 0;
	}

	int GridBasedDistortionCorrection::detectBeadsHoughTransform()
	{
		if (m_workingDescriptors.empty())
			return 1;
		Detections lists;
		for (int i = 0; i < int(m_workingDescriptors.size()); ++i)
		{
			SharedImage* frame = workingFrame(i);
			if (!frame)
				return 1;
			auto first = GridBasedDistortionCorrectionUtils::houghDetectPoints(*frame, Eigen::Vector2i(2, 15), 0.2f, 0.8f, 5);
			filterToInsideCircle(i, first);
			const double m = computeMedianRadius(first);
			if (!(m > 0.0))
			{
				logGridError("Failed to get any detections on frame " + std::to_string(i));
				return 1;
			}
			auto second = GridBasedDistortionCorrectionUtils::houghDetectPoints(*frame, radiusRangeAbout(m * pixelsPerWorld(*frame)), 0.2f, 0.8f, 5);
			filterToInsideCircle(i, second);
			lists.push_back(std::move(second));
		}
		setBeadsCenters(std::move(lists));
		return 0;
	}

	std::shared_ptr<SharedImage> GridBasedDistortionCorrection::houghBeadImage(int f)
	{
		SharedImage* frame = workingFrame(f);
		if (!m_detections || !frame || f >= int(m_detections->size()))
			return nullptr;
		std::vector<Eigen::Vector3d> points;
		for (const BeadDetection& d : (*m_detections)[size_t(f)])
			points.emplace_back(d.center.x(), d.center.y(), 0.0);
		const PointCloud cloud(std::move(points), 0, 0, std::string());
		LandmarksToImageAlgorithm drawing(*m_working, {{&cloud}});
		drawing.setSpotRadius(3);
		drawing.setSubsampling(3);
		drawing.compute();
		OwningDataList out = drawing.takeOutput();
		const std::unique_ptr<SharedImageSet> drawn = out.extractFirst<SharedImageSet>();
		return drawn && !drawn->empty() ? drawn->getShared(0) : nullptr;
	}

	int GridBasedDistortionCorrection::computeBeadImageHough()
	{
		if (!m_detections || m_workingDescriptors.empty())
			return 1;
		m_beadImages = std::make_unique<SharedImageSet>();
		for (int i = 0; i < int(m_detections->size()) && i < int(m_workingDescriptors.size()); ++i)
		{
			const std::shared_ptr<SharedImage> bead = houghBeadImage(i);
			if (!bead)
			{
				m_beadImages.reset();
				break;
			}
			m_beadImages->add(bead);
		}
		if (!m_beadImages || m_beadImages->empty())
		{
			m_beadImages.reset();
			logGridError("No bead image created");
		}
		return 0;
	}

	std::shared_ptr<SharedImage> GridBasedDistortionCorrection::closingBeadImage(int f, int kernelSize)
	{
		SharedImage* frame = workingFrame(f);
		if (!frame)
			return nullptr;
		MorphologicalOperationsAlgorithm closing(*m_working);
		// The kernel size counts pixels from the centre; the element spans 2 k + 1 pixels, so that
		// a bead of the measured radius fits inside it.
		closing.setOperationSize(2 * kernelSize + 1);
		closing.setOperation(MorphologicalOperationsAlgorithm::Closing);
		closing.setDistanceMode(MorphologicalOperationsAlgorithm::Euclidean);
		closing.setInPlace(false);
		closing.setGreyValue(true);
		closing.compute();
		OwningDataList out = closing.takeOutput();
		const std::unique_ptr<SharedImageSet> closed = out.extractFirst<SharedImageSet>();
		if (!closed || closed->empty())
			return nullptr;
		const std::shared_ptr<SharedImage> result = closed->getShared(0);
		// Closing minus the frame: dark beads narrower than the kernel become bright. A bead cut by
		// the field's edge reaches the blank outside the field, which the preparation filled from
		// the rim: the fill carries the bead outward as a dark streak, and closing turns it into a
		// bright line as long as the margin. Two such streaks on opposite corners of a plate that
		// reaches the rim outweigh every lattice row in the grid search (it then finds the
		// diagonals through the centre), so the bead image is blanked within a kernel of the rim.
		auto* bead = TypedImage<float>::cast(result->mem());
		const auto* working = TypedImage<float>::cast(frame->mem());
		if (bead && working && bead->elementCount() == working->elementCount())
		{
			const int w = bead->width(), h = bead->height();
			const double inner = usableDiskRadius - double(kernelSize + 2) / double(std::max(w, h));
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const bool inside = std::hypot((x + 0.5) / w - 0.5, (y + 0.5) / h - 0.5) < inner;
					bead->at(x, y) = inside ? bead->at(x, y) - working->at(x, y) : 0.0f;
				}
			result->setDirtyMem();
		}
		return result;
	}

	int GridBasedDistortionCorrection::computeBeadImageMorphologicalClosing(int kernelSize)
	{
		m_beadImages = std::make_unique<SharedImageSet>();
		for (int i = 0; i < int(m_workingDescriptors.size()); ++i)
		{
			const std::shared_ptr<SharedImage> bead = closingBeadImage(i, kernelSize);
			if (!bead)
			{
				m_beadImages->clear();
				break;
			}
			m_beadImages->add(bead);
		}
		if (m_beadImages->empty())
		{
			m_beadImages.reset();
			logGridError("Failed to compute morphological closing");
			return 1;
		}
		return 0;
	}

	int GridBasedDistortionCorrection::detectBeadsOfFrame(int n, const std::shared_ptr<SharedImage>& bead)
	{
		if (n >= int(m_gridTransforms.size()) || !m_gridTransforms[size_t(n)])
			return 0;
		if (!m_detections)
			m_detections = Detections(size_t(m_projections.size()));
		if (n >= int(m_detections->size()))
			m_detections->resize(size_t(n) + 1);
		(*m_detections)[size_t(n)].clear();
		SharedImageSet one;
		one.add(bead);
		auto found = GridBasedDistortionCorrectionUtils::morphologicalOpeningDetectPoints(one, 0, p_maxRelativeDistortion.value(), *m_gridTransforms[size_t(n)]);
		if (!found)
		{
			logGridError("Initial center detection failed");
			return 1;
		}
		(*m_detections)[size_t(n)] = std::move(*found);
		detectionsChanged.emitSignal();
		return 0;
	}

	int GridBasedDistortionCorrection::detectBeadsBasedOnGridParams()
	{
		if (!m_beadImages)
			return 0;
		for (int n = 0; n < m_beadImages->size(); ++n)
			if (const int status = detectBeadsOfFrame(n, m_beadImages->getShared(n)))
				return status;
		return 0;
	}

	void GridBasedDistortionCorrection::cleanDetections()
	{
		if (!m_detections || !p_cleanBeads.value())
			return;
		const std::vector<double> radii = computeMedianRadii(*m_detections);
		Progress::Task task(m_progress, "Refining detections", int(radii.size()));
		for (size_t i = 0; i < radii.size() && int(i) < m_projections.size(); ++i)
		{
			if (radii[i] == 0.0)
				continue;
			cleanDetectionsFrame(*m_projections.get(int(i)), (*m_detections)[i], 1.2, radii[i]);
			task.incrementStep();
		}
	}

	std::unique_ptr<SharedImage> GridBasedDistortionCorrection::makeBeadTemplate(const SharedImage& image, double r, double factor)
	{
		const double s = pixelsPerWorld(image);
		if (!(r > 0.0) || !(s > 0.0) || !std::isfinite(r * s * factor) || r * s * factor > 1024.0)
			return nullptr;
		const int K = int(std::ceil(s * r * factor));
		const Eigen::Vector3d spacing = image.descriptor().spacing;
		ImageDescriptor d(PixelType::Float, 4 * K, 4 * K, 1, 1);
		d.spacing = Eigen::Vector3d(0.5 * spacing.x(), 0.5 * spacing.y(), spacing.z());
		auto ball = std::make_unique<TypedImage<float>>(d);
		// The template shows a ball of the bead's radius: minus half the chord through it.
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const Eigen::Vector3d c = d.pixelToImage(Eigen::Vector3d(x, y, 0));
				ball->at(x, y) = float(-std::sqrt(std::min(std::max(r * r - c.head<2>().squaredNorm(), 0.0), r * r)));
			}
		return std::make_unique<SharedImage>(std::move(ball));
	}

	void GridBasedDistortionCorrection::cleanDetectionsFrame(SharedImage& image, std::vector<BeadDetection>& list, double factor, std::optional<double> radius)
	{
		double r = 0.0;
		if (radius)
			r = *radius;
		else
		{
			if (list.empty())
				return;
			for (const BeadDetection& d : list)
				r += d.radius;
			r /= double(list.size());
		}
		auto ball = makeBeadTemplate(image, r, factor);
		if (!ball)
			return;
		SharedImageSet templateSet;
		templateSet.add(std::shared_ptr<SharedImage>(std::move(ball)));
		SharedImageSet fixed;
		fixed.add(std::shared_ptr<SharedImage>(&image, [](SharedImage*) {}));
		ImageRegistration registration(fixed, templateSet, 0, true);
		registration.setSimilarityMeasure(ImageRegistration::NormalisedCrossCorrelation);
		for (BeadDetection& bead : list)
		{
			Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
			start(0, 3) = bead.center.x();
			start(1, 3) = bead.center.y();
			templateSet.get(0)->setMatrixToWorld(start);
			registration.compute();
			const Eigen::Matrix4d& registered = templateSet.get(0)->matrixToWorld();
			bead.center = Eigen::Vector2d(registered(0, 3), registered(1, 3));
			if (radius)
				bead.radius = *radius;
		}
	}
}
