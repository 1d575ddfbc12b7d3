-- Stock counts with their per-product records, and damaged goods written off.
-- Rows here are only ever inserted.

CREATE TABLE IF NOT EXISTS `inventory_count` (
  `id`         INT          NOT NULL AUTO_INCREMENT,
  `name`       VARCHAR(100) NULL,
  `user_id`    INT          NOT NULL,
  `created_at` DATETIME     NULL,
  PRIMARY KEY (`id`),
  FOREIGN KEY (`user_id`) REFERENCES `user` (`id`)
) ENGINE=InnoDB;

-- difference = current_quantity - previous_quantity.
CREATE TABLE IF NOT EXISTS `inventory` (
  `id`                INT      NOT NULL AUTO_INCREMENT,
  `count_id`          INT      NOT NULL,
  `product_id`        INT      NOT NULL,
  `previous_quantity` DOUBLE   NOT NULL,
  `current_quantity`  DOUBLE   NOT NULL,
  `difference`        DOUBLE   NOT NULL,
  `notes`             TEXT     NULL,
  `user_id`           INT      NOT NULL,
  `created_at`        DATETIME NULL,
  PRIMARY KEY (`id`),
  FOREIGN KEY (`count_id`) REFERENCES `inventory_count` (`id`),
  FOREIGN KEY (`product_id`) REFERENCES `product` (`id`),
  FOREIGN KEY (`user_id`) REFERENCES `user` (`id`)
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS `damaged_product` (
  `id`         INT      NOT NULL AUTO_INCREMENT,
  `product_id` INT      NOT NULL,
  `user_id`    INT      NOT NULL,
  `quantity`   DOUBLE   NOT NULL,
  `reason`     TEXT     NOT NULL,
  `created_at` DATETIME NULL,
  PRIMARY KEY (`id`),
  FOREIGN KEY (`product_id`) REFERENCES `product` (`id`),
  FOREIGN KEY (`user_id`) REFERENCES `user` (`id`)
) ENGINE=InnoDB;
